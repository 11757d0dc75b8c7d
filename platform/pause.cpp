/*
 * Pauses by sleeping, or by running an event loop where the tray depends on one.
 */
#include "pause.h"
#include "pause_p.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace platform {

void pauseThread(int milliseconds)
{
    // A negative time cast to unsigned would become a very long sleep.
    if (milliseconds > 0)
        zev::native::pauseThread(static_cast<unsigned>(milliseconds));
}

void pauseShowingTray(int milliseconds)
{
    if (!zev::native::trayNeedsEventLoop()) {
        pauseThread(milliseconds);
        return;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    // If a loop ends early, another runs for the remainder: after 300 of 1000 ms, the next timer
    // gets 700.
    while (elapsed.elapsed() < milliseconds) {
        QEventLoop loop;
        QTimer::singleShot(int(milliseconds - elapsed.elapsed()), &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

} // namespace platform
