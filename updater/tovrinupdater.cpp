#include "tovrinupdater.h"

#include "runlog.h"
#include "transfer.h"

#include <QDebug>
#include <QNetworkReply>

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
    logSummary(outcome);
    logRunEnd(outcome);
    emit sysFinished();
}

// What someone reading the log of a run wants at one glance.
void TovrinUpdater::logSummary(Outcome outcome) const
{
    QDebug line = qDebug();
    line << "run summary" << outcomeText(outcome) << "recorded release" << localVersion
         << "server release" << fileIndex.version << "listed" << fileCount << "to fetch"
         << plan.files.size() << "seconds" << runlog::elapsedSeconds();
    if (int(outcome) >= int(Outcome::ServerFailure) && int(outcome) < int(Outcome::Busy)) {
        line << "last transfer" << current.url.toDisplayString();
        if (reply && reply->error() != QNetworkReply::NoError)
            line << reply->errorString();
    }
}

void TovrinUpdater::setWalletConfigPath(QString path)
{
    walletConfigPath = std::move(path);
}
