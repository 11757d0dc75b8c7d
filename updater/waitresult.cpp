#include "tovrinupdater.h"

#include "resultchannel.h"
#include "waits.h"

#include <QTimer>

namespace {

void stopTimer(QTimer *timer)
{
    if (timer)
        timer->stop();
}

} // namespace

QString TovrinUpdater::readInstallResult()
{
    return resultchannel::readInstallResult(installStartedAt, resultPlace);
}

void TovrinUpdater::waitUpgrade()
{
    const QString result = readInstallResult();
    if (result == QLatin1String("succ")) {
        // The notice's pause may turn the event loop; no further poll may run
        // meanwhile and show the notice a second time.
        stopTimer(waitTimer);
        notifyUpdateDone();
        finish(Outcome::Installed);
    } else if (!result.isEmpty()) {
        stopTimer(waitTimer);
        finish(Outcome::InstallFailed);
    } else if (++waitPolls > waits::current().pollLimit) {
        stopTimer(waitTimer);
        finish(Outcome::NoInstallReport);
    }
}
