#include "selfreplace.h"

#include "applyjournal.h"
#include "detachedstart.h"
#include "installedrecord.h"
#include "pause.h"
#include "places.h"
#include "signedlist.h"
#include "toolcontext.h"
#include "toolfiles.h"

#include <QDebug>

namespace {

// How long the installed updater may stay in use before its replacement is
// given up: 15 s, far more than the caller takes to end.
constexpr int replaceAttempts = 30;
constexpr int replacePauseMs = 500;

} // namespace

bool getUpdateSys(const ToolContext &context)
{
    return readRecordedState(context).update;
}

bool copyUpdate(ToolContext &context)
{
    platform::SafeDir files;
    const bool haveFiles =
        context.place.openDir(backupFilesName, true, context.placeRights, files).ok();
    if (!getUpdateSys(context))
        return true;

    platform::FsResult result;
    platform::SafeFile staged;
    platform::FileFacts stagedFacts;
    ExpectedDigests expected;
    ServerManifest offered;
    if (!openStagingDir(context, result) || !vouchForUpdater(context, expected, offered))
        return false;
    result = openStagedFile(context, places::updaterExeName, staged, stagedFacts);
    if (!result.ok()) {
        qDebug() << "updater fail: staged copy" << result.text;
        return false;
    }
    // Read no further than the signed size, or the size it had when opened.
    if (expected.size < 0)
        expected.size = stagedFacts.size;
    else if (expected.size != stagedFacts.size) {
        qDebug() << "updater fail: staged copy is not the signed size";
        return false;
    }

    // The previous updater is saved first; one that cannot be saved stays.
    platform::SafeFile installed;
    platform::FileFacts facts;
    result = context.wallet.openFile(places::updaterExeName, installed, facts);
    if (result.ok()) {
        QString error;
        if (!facts.regular || !haveFiles ||
            !installFile(readerOf(installed), files, places::updaterExeName, context.placeRights,
                         true, {QString(), QString(), facts.size}, error)) {
            qDebug() << "updater fail: the installed one not saved" << error;
            return false;
        }
    } else if (result.status != platform::FsResult::NotFound) {
        qDebug() << "updater fail: the installed one" << result.text;
        return false;
    }
    // Let go of it: on Windows a file held open cannot be renamed over.
    installed = platform::SafeFile();

    // Renamed over the old one, whose process never sees a half-written
    // file. Windows does not let a running program be replaced: the updater
    // that started this run ends right after it, so it is tried again until
    // then, each time from a fresh read of the staged copy.
    QString error;
    for (int attempt = 1;; ++attempt) {
        if (installFile(readerOf(staged), context.wallet, places::updaterExeName,
                        context.walletRights, true, expected, error)) {
            if (!context.publicKeys.isEmpty()) {
                InstalledRecord record = readInstalledRecord(context);
                record.updaterRelease = offered.release;
                record.updaterMd5 = offered.updateSystemMd5;
                record.updaterVersion = offered.updateVersion;
                writeInstalledRecord(context, record, QByteArray());
            }
            return true;
        }
        if (attempt == replaceAttempts)
            break;
        platform::pauseThread(replacePauseMs);
        staged = platform::SafeFile();
        if (!openStagedFile(context, places::updaterExeName, staged, stagedFacts).ok() ||
            stagedFacts.size != expected.size)
            break;
    }
    qDebug() << "updater fail: not installed" << error;
    return false;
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
