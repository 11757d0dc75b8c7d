#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace testsupport {

// A real nginx on 127.0.0.1 that serves the files below `root()`: a free
// port, and its configuration, pid file and logs in a temporary directory.
// Runs as one foreground process (no workers, no user switch) that the
// fixture starts and stops itself.
class NginxServer
{
public:
    NginxServer();
    ~NginxServer();

    // The directory served at "/".
    QString root() const { return dir.path() + QStringLiteral("/root"); }

    // Extra directives for the server block, taken by the next start().
    void setServerDirectives(const QString &directives) { serverDirectives = directives; }

    // Starts plain http, or https with the given PEM certificate chain and key.
    bool start(const QString &certificatePath = QString(), const QString &keyPath = QString());
    void stop();

    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port>" + path (or "https://..." when started with TLS).
    QString url(const QString &path = QStringLiteral("/")) const;

    // One line per request, "<status> <request uri>", oldest first.
    QStringList requests() const;
    // nginx logs a request just after the client has its answer: waits until
    // at least `count` requests are logged, then returns them all.
    QStringList requests(int count) const;
    // Request URIs with the given status.
    QStringList requestedPaths(int status = 200) const;
    QString errorLog() const;

private:
    bool startOnce(const QString &certificatePath, const QString &keyPath);

    QTemporaryDir dir;
    QProcess process;
    quint16 port_ = 0;
    bool tls = false;
    QString serverDirectives;
};

} // namespace testsupport
