#include "tovrinupdater.h"

#include "transfer.h"

#include <QCoreApplication>
#include <QTimer>

TovrinUpdater::TovrinUpdater() : QObject(nullptr), walletDir(QCoreApplication::applicationDirPath())
{
    transfer::useSystemProxy(network);
}

TovrinUpdater::~TovrinUpdater()
{
    // Stopped before anything else goes, so no poll runs during teardown.
    if (waitTimer) {
        waitTimer->stop();
        delete waitTimer;
        waitTimer = nullptr;
    }
    dropAhead();
}

void TovrinUpdater::finish(Outcome outcome)
{
    if (runEnded)
        return;
    runEnded = true;
    dropAhead();
    runOutcome = outcome;
    // However the install came to nothing, the user gets the wallet back
    // and a word about it.
    if (outcome == Outcome::InstallFailed || outcome == Outcome::NoInstallReport) {
        startWalletAgain();
        notifyUpdateFailed();
    }
    logRunEnd(outcome);
    emit sysFinished();
}

void TovrinUpdater::setWalletConfigPath(QString path)
{
    walletConfigPath = std::move(path);
}
