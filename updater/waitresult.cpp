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
    QString result = readInstallResult();
    // A report is held for several polls before the tool ends, so one read
    // after its end is enough to tell a report from none.
    int exitCode = -1;
    const bool toolEnded = result.isEmpty() && toolWatch.ended(exitCode);
    if (toolEnded)
        result = readInstallResult();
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
    } else if (toolEnded) {
        stopTimer(waitTimer);
        // pkexec ends 126 when the elevation was declined or not
        // authorised, 127 when it could not ask; the tool itself ends 0 or 1.
        if (toolElevated && (exitCode == 126 || exitCode == 127))
            qDebug() << "install tool not run: the elevation was declined or could not be had,"
                     << "pkexec ended" << exitCode;
        else
            qDebug() << "install tool ended without a report, exit code" << exitCode;
        finish(Outcome::NoInstallReport);
    } else if (++waitPolls > waits::current().pollLimit) {
        stopTimer(waitTimer);
        finish(Outcome::NoInstallReport);
    }
}
