/*
 * Starts an Xvfb server that reports its own display number, and stores one random cookie in an
 * authority file for server and clients. start() adds a first entry before the launch, reads the
 * number from the server's standard output, then adds an entry for the real display with the same
 * cookie. display() is meaningful once start() has returned true, and keeps its value after stop()
 * or kill().
 */
#include "privatedisplay.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

namespace testsupport {

namespace {

bool runXauth(const QStringList &arguments)
{
    QProcess xauth;
    xauth.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xauth.start(QStringLiteral("xauth"), arguments);
    return xauth.waitForFinished(30000) && xauth.exitStatus() == QProcess::NormalExit &&
           xauth.exitCode() == 0;
}

} // namespace

PrivateDisplay::~PrivateDisplay()
{
    stop();
}

bool PrivateDisplay::start(const QString &authorityFile, const QStringList &options)
{
    // Four 32-bit numbers, each padded to eight hex digits, give 32 digits. Without the padding
    // 0xff would add "ff" instead of "000000ff" and the length would vary.
    QByteArray cookie;
    for (int i = 0; i < 4; ++i)
        cookie +=
            QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0');
    // The server takes every cookie of its -auth file, whatever display the
    // entry names; the client's entry, which must name the display, follows
    // once the server has told its number.
    if (!runXauth({QStringLiteral("-f"), authorityFile, QStringLiteral("add"), QStringLiteral(":0"),
                   QStringLiteral("MIT-MAGIC-COOKIE-1"), QString::fromLatin1(cookie)}))
        return false;
    // Errors are forwarded to the test's output; standard output stays separate because the
    // display number arrives there.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("Xvfb"),
                 QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"),
                             QStringLiteral("-auth"), authorityFile, QStringLiteral("-nolisten"),
                             QStringLiteral("tcp")} +
                     options);
    if (!server.waitForStarted())
        return false;
    // The number arrives on the descriptor once the server listens.
    QByteArray told;
    QElapsedTimer waited;
    waited.start();
    // Reads up to the newline, since "1" may be just the first part of "12". A server that exits
    // or 30 seconds of waiting also end the loop.
    while (!told.contains('\n') && server.state() == QProcess::Running &&
           waited.elapsed() < 30000) {
        server.waitForReadyRead(1000);
        told += server.readAllStandardOutput();
    }
    bool ok = false;
    const int number = told.trimmed().toInt(&ok);
    if (!ok || number < 0) {
        stop();
        return false;
    }
    display_ = QStringLiteral(":%1").arg(number);
    if (!runXauth({QStringLiteral("-f"), authorityFile, QStringLiteral("add"), display_,
                   QStringLiteral("MIT-MAGIC-COOKIE-1"), QString::fromLatin1(cookie)})) {
        stop();
        return false;
    }
    return true;
}

bool PrivateDisplay::kill()
{
    server.kill();
    // False also when the server was not running, because there is then no end to wait for.
    return server.waitForFinished();
}

void PrivateDisplay::stop()
{
    if (server.state() == QProcess::NotRunning)
        return;
    server.terminate();
    if (!server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished();
    }
}

} // namespace testsupport
