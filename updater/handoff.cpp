#include "tovrinupdater.h"

#include "detachedstart.h"
#include "elevatedstart.h"
#include "exeresource.h"
#include "packageowner.h"
#include "places.h"
#include "resultchannel.h"
#include "toolorigin.h"
#include "useraccount.h"
#include "waits.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>

namespace {

QString installToolPath()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + places::installToolExeName;
}

// Whether the staging directory holds an update list for the tool to apply.
bool updateListStaged(const QString &stagingDir)
{
    return !stagingDir.isEmpty() &&
           QFileInfo(stagingDir + QLatin1Char('/') + places::updateListFileName).isFile();
}

} // namespace

void TovrinUpdater::writeExeResource(quint16 resourceId, const QString &filePath)
{
    // The packaged tool is the same build as the one carried here; the
    // package manager keeps it, and checks it.
    const QString package = platform::owningPackage(filePath);
    if (!package.isEmpty()) {
        qDebug() << "install tool left to the package manager:" << filePath
                 << "belongs to package" << package;
        return;
    }
    platform::writeExeResource(resourceId, filePath);
}

ToolStartResult TovrinUpdater::startInstallTool(bool withUpdateFlag)
{
    // In apply mode the tool only acts on a staged update list; without one
    // the start would bring an elevation prompt for nothing.
    if (!withUpdateFlag && !updateListStaged(stagingDir)) {
        qDebug() << "nothing staged, install tool not started";
        return ToolStartResult::NothingStaged;
    }
    QStringList arguments{QCoreApplication::applicationDirPath(), walletConfigPath};
    if (withUpdateFlag)
        arguments << QStringLiteral("update");
    // Elevated from a folder that a user may change, the program that runs
    // could be theirs: swapped between the write-out and the prompt. Such a
    // folder needs no elevation either: its user may install into it, so
    // the tool runs with the user's own rights.
    QString why;
    bool started = false;
    toolElevated = platform::mayElevate(installToolPath(), why);
    if (!toolElevated) {
        qDebug() << "install tool started unelevated: its folder may be changed by its user:"
                 << why;
        started = platform::startWatched(installToolPath(), arguments, toolWatch);
    } else {
        // Last, so that a tool that does not know it still finds its
        // positions (in replacement mode).
        const QString requester = platform::requestingAccountArgument();
        if (!requester.isEmpty())
            arguments << requester;
        started = platform::startElevated(installToolPath(), arguments, &toolWatch);
    }
    if (!started)
        qDebug() << "install tool did not start";
    return started ? ToolStartResult::Started : ToolStartResult::NotStarted;
}

void TovrinUpdater::startWalletAgain()
{
    const QString wallet = walletDir + QLatin1Char('/') + places::walletExeName;
    if (platform::startDetachedForUser(wallet, {wallet}))
        qDebug() << "wallet started again" << wallet;
    else
        qDebug() << "wallet did not start" << wallet;
}

void TovrinUpdater::startInstall()
{
    if (stagingDir.isEmpty())
        initStagingDir();
    if (signaturesRequired() && !manifestRefreshed && updateListStaged(stagingDir)) {
        manifestRefreshed = true;
        refreshingManifest = true;
        requestManifest();
        return;
    }
    writeExeResource(places::installToolResourceId, installToolPath());
    // This wallet's channel: the tool reports on the one of the directory
    // it lies in.
    resultPlace = resultchannel::walletPlace(
        QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath(), resultPlace);
    installStartedAt = QDateTime::currentSecsSinceEpoch();
    switch (startInstallTool(false)) {
    case ToolStartResult::NothingStaged:
        // No tool was started, so no result can come: end now instead of
        // polling for one.
        finish(Outcome::NothingToInstall);
        return;
    case ToolStartResult::NotStarted:
        finish(Outcome::NoInstallReport);
        return;
    case ToolStartResult::Started:
        break;
    }
    waitTimer = new QTimer(this);
    // A coarse timer may fire 5 % early; the polls keep their stated period.
    waitTimer->setTimerType(Qt::PreciseTimer);
    connect(waitTimer, SIGNAL(timeout()), this, SLOT(waitUpgrade()));
    waitTimer->start(waits::current().pollMs);
}
