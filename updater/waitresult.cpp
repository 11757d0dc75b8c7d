#include "tovrinupdater.h"

#include "resultchannel.h"
#include "waits.h"

#include <QDebug>
#include <QDir>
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
    bool taken = false;
    const QString text = resultchannel::readInstallResult(installStartedAt, resultPlace, &taken);
    // Said once: the report may still come through root's own folder.
    if (taken && !channelTakenLogged) {
        qDebug() << "result channel taken" << resultPlace.folder;
        channelTakenLogged = true;
    }
    return text;
}

void TovrinUpdater::waitUpgrade()
{
    const QString result = readInstallResult();
    if (result == QLatin1String("succ")) {
        // The notice's pause may turn the event loop; no further poll may run
        // meanwhile and show the notice a second time.
        stopTimer(waitTimer);
        // The installed release's staging, unless the tool removed it with
        // the user's rights already (it cannot while elevated on Windows).
        if (!stagingDir.isEmpty())
            QDir(stagingDir).removeRecursively();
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
