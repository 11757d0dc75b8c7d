#include "applymode.h"

#include "applyfiles.h"
#include "applyjournal.h"
#include "detachedstart.h"
#include "installedrecord.h"
#include "places.h"
#include "resultchannel.h"
#include "rollback.h"
#include "signedlist.h"
#include "toolcontext.h"
#include "toolfiles.h"
#include "updatelist.h"

#include <QDebug>

namespace {

constexpr qint64 listLimit = 64 << 20;

void startWallet(const ToolContext &context)
{
    const QString wallet = context.walletDir + QLatin1Char('/') + places::walletExeName;
    platform::startDetachedForUser(wallet, {wallet});
}

int reportFailure()
{
    resultchannel::writeInstallResult(QStringLiteral("fail"));
    return 0;
}

// The list is the user's: it is read with the user's rights, through no link.
bool readList(ToolContext &context, UpdateList &list)
{
    QByteArray bytes;
    platform::FsResult result;
    if (openStagingDir(context, result))
        result = withUserRights(context, [&] {
            return readSmallFile(context.staging, places::updateListFileName, listLimit, bytes);
        });
    if (!result.ok()) {
        qDebug() << "open fail" << result.text;
        return false;
    }
    if (!decodeUpdateList(bytes, list)) {
        qDebug() << "QJson fail";
        return false;
    }
    // The updater changes only through the replacement mode, the tool only
    // through the updater's write-out.
    return hasSafePaths(list) && !namesOwnPrograms(list);
}

} // namespace

int refuseApplyMode()
{
    return reportFailure();
}

int runApplyMode(ToolContext &context, const QString &ownDir)
{
    switch (openToolPlaces(context, ownDir)) {
    case ToolStart::Ready:
        break;
    case ToolStart::OtherDirectory:
    case ToolStart::UntrustedOrigin:
        return reportFailure();
    case ToolStart::Busy: // a second run must not back up the first one's half-copied files
    case ToolStart::Failed:
        return 0;
    }

    // Before anything else: a new backup pass would copy a half-installed
    // wallet over the only saved originals.
    if (!recoverInterruptedApply(context))
        return 0;
    UpdateList list;
    if (!readList(context, list))
        return 0;
    // A list the signed file index does not vouch for is a failed install;
    // nothing has been touched yet, so there is nothing to roll back.
    signedindex::Digests signedFiles;
    QByteArray index;
    if (!vouchForList(context, list, signedFiles, index) || !vouchForStage(context, list, index) ||
        !hasRoomForUpdate(context, list))
        return reportFailure();
    // What the release installed last had and this one has not: taken from
    // the index the tool kept of it, never from the user's staging.
    ServerFileIndex previous, next;
    QStringList dropped;
    if (readFileIndex(readInstalledIndex(context), previous) && readFileIndex(index, next))
        dropped = releasemodel::droppedFileNames(previous, next);
    BackupRecords records;
    const PassResult backedUp = backupFiles(context, list, dropped, records);
    if (backedUp == PassResult::Refused)
        return reportFailure();
    if (backedUp != PassResult::Done || !writeApplyJournal(context, list.version, records))
        return 0;
    // The saved originals and the journal reach the disk before any installed
    // file changes: after a power loss the journal must not trust empty copies.
    context.place.flush();

    // The new files reach the disk before the journal becomes a done mark:
    // a mark over empty files would keep them.
    bool finished = copyFiles(context, list, signedFiles, dropped) == PassResult::Done;
    if (finished) {
        const platform::FsResult flushed = context.wallet.flush();
        if (!flushed.ok())
            qDebug() << "flush fail" << context.walletDir << flushed.text;
        finished = flushed.ok() && markApplyDone(context);
    }
    if (finished) {
        // Final now: the record keeps the floor for every later install.
        InstalledRecord record = readInstalledRecord(context);
        record.release = list.version;
        writeInstalledRecord(context, record, index);
    }
    if (!finished) {
        // Saved copies that could not be put back are the only originals
        // left: they stay, with the journal, for the next run to restore.
        if (rollbackFiles(context, records) && removeApplyJournal(context))
            removeBackupDir(context);
        return reportFailure();
    }
    writeInstalledState(context, list.version);
    removeStagingDir(context);
    resultchannel::writeInstallResult(QStringLiteral("succ"));
    startWallet(context);
    if (removeBackupDir(context))
        removeApplyJournal(context);
    return 1;
}
