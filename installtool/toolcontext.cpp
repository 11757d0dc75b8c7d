#include "toolcontext.h"

#include "places.h"
#include "statefile.h"

#include <QDir>

void initToolDirs(ToolContext &context)
{
    context.stagingDir = places::stagingDir();
    context.backupDir = places::backupDir();
}

QString installedPath(const ToolContext &context, const QString &fileName)
{
    return context.walletDir + QLatin1Char('/') + fileName;
}

QString backupPath(const ToolContext &context, const QString &fileName)
{
    return context.backupDir + QLatin1Char('/') + fileName;
}

QString stagedPath(const ToolContext &context, const QString &fileName)
{
    return context.stagingDir + QLatin1Char('/') + context.updateList.version + QLatin1Char('/')
           + fileName;
}

void writeInstalledState(const ToolContext &context)
{
    StateFile(places::stateFilePath(context.walletDir)).recordInstalled(context.updateList.version);
}

void removeStagingDir(const ToolContext &context)
{
    QDir(context.stagingDir).removeRecursively();
}

void removeBackupDir(const ToolContext &context)
{
    QDir(context.backupDir).removeRecursively();
}
