#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace testsupport {

// A throw-away Xvfb display. The server picks its own number (-displayfd):
// one whose lock file or socket another server holds, whether in this
// mount namespace or another (the abstract socket is shared by all), is
// never chosen, so a client cannot end up on someone else's server.
class PrivateDisplay
{
public:
    PrivateDisplay() = default;
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay &) = delete;
    PrivateDisplay &operator=(const PrivateDisplay &) = delete;

    // Starts the server with a fresh cookie, which `authorityFile` then
    // holds for clients, and `options` (screen, -noreset, ...) added.
    bool start(const QString &authorityFile, const QStringList &options = {});
    QString display() const { return display_; }
    bool isRunning() const { return server.state() != QProcess::NotRunning; }
    // Ends the server at once, as a crash or a lost connection would.
    bool kill();
    // Asks it to end, then ends it.
    void stop();

private:
    QProcess server;
    QString display_;
};

} // namespace testsupport
