#include "tovrinupdater.h"

#include "elevatedstart.h"
#include "exeresource.h"
#include "places.h"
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
    platform::writeExeResource(resourceId, filePath);
}

void TovrinUpdater::startInstallTool(bool withUpdateFlag)
{
    // In apply mode the tool only acts on a staged update list; without one
    // the start would bring an elevation prompt for nothing.
    if (!withUpdateFlag && !updateListStaged(stagingDir)) {
        qDebug() << "nothing staged, install tool not started";
        return;
    }
    // Elevated from a folder that a user may change, the program that runs
    // could be theirs: swapped between the write-out and the prompt.
    QString why;
    if (!platform::mayElevateFrom(QCoreApplication::applicationDirPath(), why)) {
        qDebug() << "install tool not started: its folder may be changed by others:" << why;
        return;
    }
    QStringList arguments{QCoreApplication::applicationDirPath(), walletConfigPath};
    if (withUpdateFlag)
        arguments << QStringLiteral("update");
    // Last, so that a tool that does not know it still finds its positions
    // (in replacement mode).
    const QString requester = platform::requestingAccountArgument();
    if (!requester.isEmpty())
        arguments << requester;
    platform::startElevated(installToolPath(), arguments);
}

void TovrinUpdater::startInstall()
{
    if (stagingDir.isEmpty())
        initStagingDir();
    writeExeResource(places::installToolResourceId, installToolPath());
    installStartedAt = QDateTime::currentSecsSinceEpoch();
    startInstallTool(false);
    if (!updateListStaged(stagingDir)) {
        // No tool was started, so no result can come: end now instead of
        // polling for one.
        finish(Outcome::NothingToInstall);
        return;
    }
    QString why;
    if (!platform::mayElevateFrom(QCoreApplication::applicationDirPath(), why)) {
        finish(Outcome::NoInstallReport);
        return;
    }
    waitTimer = new QTimer(this);
    connect(waitTimer, SIGNAL(timeout()), this, SLOT(waitUpgrade()));
    waitTimer->start(waits::current().pollMs);
}
