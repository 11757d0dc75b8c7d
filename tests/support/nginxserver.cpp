/*
 * Runs nginx out of a temporary directory and reads its behaviour back from its log files. start()
 * repeats startOnce(), which ends an earlier process, picks a port, writes a new nginx.conf and
 * waits until a connection succeeds. The port and the TLS flag belong to the latest attempt, so
 * url() is meaningful once start() has returned true. The request queries parse access.log anew on
 * each call; no code here empties the logs, so lines from before a restart stay in later answers.
 */
#include "nginxserver.h"

#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

namespace testsupport {
namespace {

// Port 0 lets the system choose. The probe closes on return, so the number is free at that moment
// but not reserved; 0 reports failure.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool acceptsConnections(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

} // namespace

NginxServer::NginxServer()
{
    // nginx creates neither missing log folders nor the parent of its temporary paths, so these
    // must exist before the first start.
    QDir(dir.path()).mkpath(QStringLiteral("root"));
    QDir(dir.path()).mkpath(QStringLiteral("logs"));
    QDir(dir.path()).mkpath(QStringLiteral("temp"));
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::start(const QString &certificatePath, const QString &keyPath)
{
    // Another process may take the probed port before nginx binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A cause other than a taken port, such as a bad server directive, also goes through five
        // attempts before start() gives up.
        if (startOnce(certificatePath, keyPath))
            return true;
    }
    return false;
}

bool NginxServer::startOnce(const QString &certificatePath, const QString &keyPath)
{
    // QProcess cannot start a second program while one runs, and the same configuration file is
    // about to be rewritten.
    stop();
    port_ = freePort();
    if (port_ == 0)
        return false;
    // The certificate path alone decides: when it is empty, a key path is ignored and plain http
    // is served.
    tls = !certificatePath.isEmpty();
    const QString base = dir.path();
    QString listen = QStringLiteral("127.0.0.1:%1").arg(port_);
    // Stays empty for plain http, so %3 adds nothing. The one arg() call below fills its four
    // markers in a single pass, so a "%1" inside the server directives is kept as text.
    QString tlsLines;
    if (tls) {
        listen += QStringLiteral(" ssl");
        tlsLines = QStringLiteral("    ssl_certificate %1;\n    ssl_certificate_key %2;\n")
                       .arg(certificatePath, keyPath);
    }
    // The built-in temporary paths lie below /var/lib; a test keeps all its own.
    const QString conf = QStringLiteral("master_process off;\n"
                                        "pid %1/nginx.pid;\n"
                                        "lock_file %1/nginx.lock;\n"
                                        "error_log %1/logs/error.log info;\n"
                                        "events { worker_connections 64; }\n"
                                        "http {\n"
                                        "  default_type application/octet-stream;\n"
                                        "  log_format plain '$status $request_uri';\n"
                                        "  access_log %1/logs/access.log plain;\n"
                                        "  client_body_temp_path %1/temp/body;\n"
                                        "  proxy_temp_path %1/temp/proxy;\n"
                                        "  fastcgi_temp_path %1/temp/fastcgi;\n"
                                        "  uwsgi_temp_path %1/temp/uwsgi;\n"
                                        "  scgi_temp_path %1/temp/scgi;\n"
                                        "  server {\n"
                                        "    listen %2;\n"
                                        "%3"
                                        "    root %1/root;\n"
                                        "%4"
                                        "  }\n"
                                        "}\n")
                             .arg(base, listen, tlsLines, serverDirectives);
    if (!writeFile(base + QStringLiteral("/nginx.conf"), conf.toUtf8()))
        return false;
    // Its logs go to files; an nginx left behind by a crashed test must not
    // hold the test's output open, and dies with it where setpriv can say so.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QStringList command{QStringLiteral("/usr/sbin/nginx")};
    if (QFileInfo::exists(QStringLiteral("/usr/bin/setpriv")))
        command = QStringList{QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--pdeathsig"),
                              QStringLiteral("KILL"), QStringLiteral("--")} +
                  command;
    // "-e" covers messages from before the configuration is read, and "daemon off;" keeps nginx
    // the very process that QProcess watches and signals.
    command << QStringLiteral("-p") << base << QStringLiteral("-c")
            << base + QStringLiteral("/nginx.conf") << QStringLiteral("-e")
            << base + QStringLiteral("/logs/error.log") << QStringLiteral("-g")
            << QStringLiteral("daemon off;");
    const QString program = command.takeFirst();
    process.start(program, command);
    // This catches a program that cannot be launched. Behind setpriv, a missing nginx shows up as
    // an early exit instead, which the state checks below catch.
    if (!process.waitForStarted())
        return false;
    // Ends on the first connection or as soon as the process is gone, so a rejected configuration
    // does not cost the full ten seconds of waitFor().
    const bool up = waitFor(
        [this] { return process.state() != QProcess::Running || acceptsConnections(port_); });
    // The wait also succeeds when the process has exited, so its state is needed to tell the two
    // outcomes apart.
    if (up && process.state() == QProcess::Running)
        return true;
    stop();
    return false;
}

void NginxServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    // Gives nginx ten seconds to end by itself before it is killed. Waiting for the end leaves the
    // QProcess ready for another start.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
}

QString NginxServer::url(const QString &path) const
{
    // The path goes in last: a "%20" in it would otherwise be taken for a marker by a later arg()
    // call.
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port_)
        .arg(path);
}

QStringList NginxServer::requests() const
{
    return QString::fromUtf8(readFile(dir.path() + QStringLiteral("/logs/access.log")))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList NginxServer::requests(int count) const
{
    // The result of the wait is dropped: after five seconds the caller gets what is logged,
    // possibly fewer than `count` lines.
    waitFor([&] { return requests().size() >= count; }, 5000);
    return requests();
}

QStringList NginxServer::requestedPaths(int status) const
{
    QStringList paths;
    // The space belongs to the prefix: for 200, the line "200 /a.bin" yields "/a.bin".
    const QString prefix = QString::number(status) + QLatin1Char(' ');
    for (const QString &line : requests()) {
        if (line.startsWith(prefix))
            paths << line.mid(prefix.size());
    }
    return paths;
}

QString NginxServer::errorLog() const
{
    return QString::fromUtf8(readFile(dir.path() + QStringLiteral("/logs/error.log")));
}

} // namespace testsupport
