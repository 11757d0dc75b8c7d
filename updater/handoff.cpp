#include "tovrinupdater.h"

#include "elevatedstart.h"
#include "exeresource.h"
#include "places.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

namespace {

constexpr quint16 installToolResourceId = 104;
constexpr int pollMilliseconds = 2000;

QString installToolPath()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + places::installToolExeName;
}

} // namespace

void TovrinUpdater::writeExeResource(quint16 resourceId, const QString &filePath)
{
    platform::writeExeResource(resourceId, filePath);
}

void TovrinUpdater::startInstallTool(bool withUpdateFlag)
{
    QStringList arguments{QCoreApplication::applicationDirPath(), walletConfigPath};
    if (withUpdateFlag)
        arguments << QStringLiteral("update");
    platform::startElevated(installToolPath(), arguments);
}

void TovrinUpdater::startInstall()
{
    if (stagingDir.isEmpty())
        initStagingDir();
    writeExeResource(installToolResourceId, installToolPath());
    installStartedAt = QDateTime::currentSecsSinceEpoch();
    startInstallTool(false);
    waitTimer = new QTimer(this);
    connect(waitTimer, SIGNAL(timeout()), this, SLOT(waitUpgrade()));
    waitTimer->start(pollMilliseconds);
}
