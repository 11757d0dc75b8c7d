/*
 * Keeps the backup records as JSON in the tool's own place, so that a later run can settle an
 * apply that was cut short. The journal is written before the wallet folder changes, then renamed
 * to the done mark or removed after a rollback. Recovery goes by which name it finds: the mark
 * means finish the clean-up, the journal means roll back, neither means nothing to do.
 */
#include "applyjournal.h"

#include "pathrules.h"
#include "rollback.h"
#include "toolcontext.h"
#include "toolfiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString journalName = QStringLiteral("journal");
const QString doneName = QStringLiteral("journal.done");
const QString walletKey = QStringLiteral("wallet_dir");
const QString filesKey = QStringLiteral("files");
const QString fileNameKey = QStringLiteral("file_name");
const QString savedKey = QStringLiteral("saved");
const QString movedKey = QStringLiteral("moved");
const QString versionKey = QStringLiteral("version");
constexpr qint64 journalLimit = 64 << 20;

// Any answer but NotFound counts as present, so a failed lookup leads into recovery and does not
// pass for a place without a journal.
bool exists(const ToolContext &context, const QString &name)
{
    platform::FileFacts facts;
    return context.place.entryFacts(name, facts).status != platform::FsResult::NotFound;
}

// Only what this tool wrote for this wallet directory is replayed.
bool readRecords(const ToolContext &context, const QString &name, BackupRecords &records,
                 QString &version)
{
    QByteArray bytes;
    if (!readSmallFile(context.place, name, journalLimit, bytes).ok())
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject top = document.object();
    const QJsonValue files = top.value(filesKey);
    if (top.value(walletKey).toString() != context.ownDir || !files.isArray())
        return false;
    records.clear();
    version = top.value(versionKey).toString();
    for (const QJsonValue &value : files.toArray()) {
        const QJsonValue name = value.toObject().value(fileNameKey);
        const QJsonValue saved = value.toObject().value(savedKey);
        const QJsonValue moved = value.toObject().value(movedKey);
        // The rollback renames and removes files by these names, so one unsafe path rejects the
        // whole journal. An entry without the moved key is accepted and reads as false.
        if (!name.isString() || !saved.isBool() || !pathrules::isSafeRelativePath(name.toString())
            || !(moved.isUndefined() || moved.isBool()))
            return false;
        records.append({name.toString(), saved.toBool(), moved.toBool(), {}});
    }
    return true;
}

} // namespace

bool writeApplyJournal(const ToolContext &context, const QString &version,
                       const BackupRecords &records)
{
    QJsonArray files;
    for (const BackupRecord &record : records)
        files.append(QJsonObject{{fileNameKey, record.fileName},
                                 {savedKey, record.saved},
                                 {movedKey, record.moved}});
    const QJsonObject top{{walletKey, context.ownDir}, {versionKey, version}, {filesKey, files}};
    QString error;
    return writeWholeFile(context.place, journalName, QJsonDocument(top).toJson(),
                          context.placeRights, error);
}

bool markApplyDone(const ToolContext &context)
{
    return context.place.replace(journalName, doneName).ok();
}

bool removeApplyJournal(const ToolContext &context)
{
    // Both removals are tried before either result is tested, so a failure on the first name does
    // not skip the second.
    const platform::FsResult journal = context.place.removeFile(journalName);
    const platform::FsResult done = context.place.removeFile(doneName);
    return journal.ok() && done.ok();
}

bool recoverInterruptedApply(ToolContext &context)
{
    QString version;
    BackupRecords records;
    // Looked for before the journal: while the mark exists no rollback runs, which would undo a
    // finished install.
    if (exists(context, doneName)) {
        // The install was complete; what its run had still to do is done
        // now, in the same order: the release recorded, the staging removed,
        // and only then the saved copies dropped with the mark.
        if (readRecords(context, doneName, records, version)
            && pathrules::isSafePathComponent(version)) {
            writeInstalledState(context, version);
            removeStagingOf(context, version);
        }
        // Reached even when the mark could not be read. The mark goes only after the backup
        // directory has gone, so a failed removal is tried again by the next run.
        return removeBackupDir(context) && context.place.removeFile(doneName).ok();
    }
    if (!exists(context, journalName))
        return true;
    // Each step needs the one before it, so an incomplete rollback keeps the journal for another
    // try.
    if (!readRecords(context, journalName, records, version) || !rollbackFiles(context, records)
        || !context.place.removeFile(journalName).ok())
        return false;
    removeBackupDir(context);
    return true;
}
