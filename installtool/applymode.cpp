#include "applymode.h"

#include "applyfiles.h"
#include "applyjournal.h"
#include "detachedstart.h"
#include "filecopy.h"
#include "places.h"
#include "resultchannel.h"
#include "rollback.h"
#include "singleinstance.h"
#include "toolcontext.h"

namespace {

// The updater may start the tool twice in quick succession; two runs on the
// same directories would back up each other's half-copied files.
const QString applyGuardName = QStringLiteral("ZEVUpTool apply");

void startWallet(const ToolContext &context)
{
    const QString wallet = context.walletDir + QLatin1Char('/') + places::walletExeName;
    platform::startDetachedForUser(wallet, {wallet});
}

} // namespace

int runApplyMode(ToolContext &context)
{
    // A guard that cannot be taken is no proof that no other run works: stay out.
    platform::SingleInstanceGuard guard;
    if (guard.acquire(applyGuardName) != platform::SingleInstanceGuard::Acquired)
        return 0;

    // Before anything else: a new backup pass would copy a half-installed
    // wallet over the only saved originals.
    if (!recoverInterruptedApply(context))
        return 0;

    const QString listPath = context.stagingDir + QLatin1Char('/') + places::updateListFileName;
    if (!readUpdateListFile(listPath, context.updateList))
        return 0;
    if (!backupFiles(context) || !writeApplyJournal(context))
        return 0;
    // The saved originals and the journal reach the disk before any installed
    // file changes: after a power loss the journal must not trust empty copies.
    platform::flushToDisk(context.backupDir);

    // A journal left behind would make the next run undo a finished install;
    // one removed before the new files are on disk could leave them empty.
    const bool copied = copyFiles(context);
    if (copied)
        platform::flushToDisk(context.walletDir);
    if (!copied || !removeApplyJournal(context)) {
        // Saved copies that could not be put back are the only originals
        // left: they stay, with the journal, for the next run to restore.
        if (rollbackFiles(context)) {
            removeApplyJournal(context);
            removeBackupDir(context);
        }
        resultchannel::writeInstallResult(QStringLiteral("fail"));
        return 0;
    }
    // The whole update is in place; from here on a rerun just installs it again.
    writeInstalledState(context);
    removeStagingDir(context);
    resultchannel::writeInstallResult(QStringLiteral("succ"));
    startWallet(context);
    removeBackupDir(context);
    return 1;
}
