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
#include "waits.h"

#include <QDebug>
#include <QFileInfo>

namespace {

constexpr qint64 listLimit = 64 << 20;

void startWallet(const ToolContext &context)
{
    const QString wallet = context.walletDir + QLatin1Char('/') + places::walletExeName;
    platform::startDetachedForUser(wallet, {wallet});
}

// The report goes to the channel of the wallet the tool lies in (its own
// directory), whatever the command line names; only when the tool cannot
// name its own directory (its file was replaced as it started) does the
// "fail" go to the channel of the wallet the updater named, which waits.
void report(const ToolContext &context, const QString &ownDir, const QString &text)
{
    QString wallet = QFileInfo(ownDir).canonicalFilePath();
    if (wallet.isEmpty())
        wallet = QFileInfo(context.walletDir).canonicalFilePath();
    resultchannel::writeInstallResult(text, waits::current().resultHoldMs,
                                      resultchannel::walletPlace(wallet));
}

// Every apply run that ends without installing says so, with its reason
// in the log, so that the waiting updater ends at once.
int reportFailure(const ToolContext &context, const QString &ownDir, const char *reason)
{
    qDebug() << "install failed:" << reason;
    report(context, ownDir, QStringLiteral("fail"));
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

// What a successful run put in place, for whoever reads its log.
void logInstalled(const ToolContext &context, const UpdateList &list)
{
    qDebug() << "installed release" << list.version << "into" << context.walletDir << "files"
             << list.files.size();
    for (const UpdateFileEntry &entry : list.files)
        qDebug() << "installed" << entry.fileName << entry.hash;
}

} // namespace

int refuseApplyMode(const ToolContext &context, const QString &ownDir)
{
    return reportFailure(context, ownDir, "the file size limit cannot be lifted");
}

int runApplyMode(ToolContext &context, const QString &ownDir)
{
    switch (openToolPlaces(context, ownDir)) {
    case ToolStart::Ready:
        break;
    case ToolStart::OtherDirectory:
        return reportFailure(context, ownDir, "not its own directory");
    case ToolStart::UntrustedOrigin:
        return reportFailure(context, ownDir, "elevated from a place others may change");
    case ToolStart::Busy:
        // A second run must not back up the first one's half-copied files,
        // nor take the channel that the first one reports on: it stays
        // silent, and the updater that started it learns from its end.
        qDebug() << "not started: another run holds this wallet";
        return 0;
    case ToolStart::Failed:
        return reportFailure(context, ownDir, "its own place could not be opened");
    }

    // Before anything else: a new backup pass would copy a half-installed
    // wallet over the only saved originals.
    if (!recoverInterruptedApply(context))
        return reportFailure(context, ownDir, "an interrupted install could not be recovered");
    UpdateList list;
    if (!readList(context, list))
        return reportFailure(context, ownDir, "the update list could not be read");
    // A list the signed file index does not vouch for is a failed install;
    // nothing has been touched yet, so there is nothing to roll back.
    signedindex::Digests signedFiles;
    QByteArray index;
    if (!vouchForList(context, list, signedFiles, index))
        return reportFailure(context, ownDir, "the list is not the signed release");
    if (!vouchForStage(context, list, index))
        return reportFailure(context, ownDir, "halted, or of another channel");
    if (!hasRoomForUpdate(context, list))
        return reportFailure(context, ownDir, "no room for the update and its backup");
    // What the release installed last had and this one has not: taken from
    // the index the tool kept of it, never from the user's staging.
    ServerFileIndex previous, next;
    QStringList dropped;
    if (readFileIndex(readInstalledIndex(context), previous) && readFileIndex(index, next))
        dropped = releasemodel::droppedFileNames(previous, next);
    BackupRecords records;
    const PassResult backedUp = backupFiles(context, list, dropped, records);
    if (backedUp == PassResult::Refused)
        return reportFailure(context, ownDir, "a listed file was refused");
    if (backedUp != PassResult::Done)
        return reportFailure(context, ownDir, "the backup failed");
    if (!writeApplyJournal(context, list.version, records))
        return reportFailure(context, ownDir, "the journal could not be written");
    // The saved originals and the journal reach the disk before any installed
    // file changes: after a power loss the journal must not trust empty copies.
    context.place.flush();

    // The new files reach the disk before the journal becomes a done mark:
    // a mark over empty files would keep them.
    bool finished = copyFiles(context, list, signedFiles, dropped, records) == PassResult::Done;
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
        return reportFailure(context, ownDir, "a copy failed; rolled back");
    }
    logInstalled(context, list);
    writeInstalledState(context, list.version);
    removeStagingDir(context);
    report(context, ownDir, QStringLiteral("succ"));
    startWallet(context);
    if (removeBackupDir(context))
        removeApplyJournal(context);
    return 1;
}
