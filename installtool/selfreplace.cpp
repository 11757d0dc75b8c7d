#include "selfreplace.h"

#include "applyjournal.h"
#include "detachedstart.h"
#include "places.h"
#include "signedlist.h"
#include "toolcontext.h"
#include "toolfiles.h"

bool getUpdateSys(const ToolContext &context)
{
    return readRecordedState(context).update;
}

bool copyUpdate(ToolContext &context)
{
    platform::SafeDir files;
    const bool haveFiles = context.place.openDir(backupFilesName, true, context.placeRights, files).ok();
    if (!getUpdateSys(context))
        return true;

    platform::FsResult result;
    platform::SafeFile staged;
    platform::FileFacts stagedFacts;
    ExpectedDigests expected;
    if (!openStagingDir(context, result) || !vouchForUpdater(context, expected)
        || !openStagedFile(context, places::updaterExeName, staged, stagedFacts).ok())
        return false;
    // Read no further than the signed size, or the size it had when opened.
    if (expected.size < 0)
        expected.size = stagedFacts.size;
    else if (expected.size != stagedFacts.size)
        return false;

    // The previous updater is saved first; one that cannot be saved stays.
    platform::SafeFile installed;
    platform::FileFacts facts;
    result = context.wallet.openFile(places::updaterExeName, installed, facts);
    if (result.ok()) {
        QString error;
        if (!facts.regular || !haveFiles
            || !installFile(readerOf(installed), files, places::updaterExeName, context.placeRights,
                            true, {QString(), QString(), facts.size}, error))
            return false;
    } else if (result.status != platform::FsResult::NotFound) {
        return false;
    }

    // Renamed over the old one, which may still be running: its process
    // keeps the old file and never sees a half-written one.
    QString error;
    return installFile(readerOf(staged), context.wallet, places::updaterExeName, context.walletRights, true,
                       expected, error);
}

int runReplacementMode(ToolContext &context, const QString &modeWord, const QString &ownDir)
{
    if (modeWord != QLatin1String("update"))
        return 0;
    // The same guard as apply mode: the two never work on one wallet at once.
    if (openToolPlaces(context, ownDir) != ToolStart::Ready)
        return 0;
    // A finished install whose clean-up was cut short is completed first.
    if (!recoverInterruptedApply(context))
        return 0;
    if (!copyUpdate(context))
        return 0;
    const QString updater = context.walletDir + QLatin1Char('/') + places::updaterExeName;
    platform::startDetachedForUser(updater, {QStringLiteral("update"), context.walletConfigPath});
    return 1;
}
