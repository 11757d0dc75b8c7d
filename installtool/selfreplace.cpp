#include "selfreplace.h"

#include "detachedstart.h"
#include "places.h"
#include "statefile.h"
#include "toolcontext.h"

#include <QDir>
#include <QFile>

bool getUpdateSys(const ToolContext &context)
{
    return StateFile(places::stateFilePath(context.walletDir)).updateFlag();
}

bool copyUpdate(const ToolContext &context)
{
    QDir().mkdir(context.backupDir);
    if (!getUpdateSys(context))
        return true;
    const QString slash = QStringLiteral("/");
    const QString staged = context.stagingDir + slash + places::updaterExeName;
    const QString installed = context.walletDir + slash + places::updaterExeName;
    const QString saved = context.backupDir + slash + places::updaterExeName;
    if (!QFile::exists(staged))
        return false;
    if (QFile::exists(installed)) {
        if (QFile::exists(saved))
            QFile::remove(saved);
        // The old updater may still be running, so it is moved, never written
        // into. One that cannot be moved aside stays: removing it instead
        // could leave the wallet directory without any updater.
        if (!QFile::rename(installed, saved))
            return false;
    }
    if (QFile::copy(staged, installed))
        return true;
    QFile::rename(saved, installed);
    return false;
}

int runReplacementMode(const ToolContext &context, const QString &modeWord)
{
    if (modeWord != QLatin1String("update"))
        return 0;
    if (!copyUpdate(context))
        return 0;
    const QString updater = context.walletDir + QLatin1Char('/') + places::updaterExeName;
    platform::startDetachedForUser(updater, {QStringLiteral("update"), context.walletConfigPath});
    return 1;
}
