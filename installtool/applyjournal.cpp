#include "applyjournal.h"

#include "pathrules.h"
#include "rollback.h"
#include "toolcontext.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const QString filesKey = QStringLiteral("files");
const QString fileNameKey = QStringLiteral("file_name");
const QString savedKey = QStringLiteral("saved");

// Only what this tool wrote is replayed; anything else is left alone.
bool readRecords(const QString &path, QVector<BackupRecord> &records)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonValue files = document.object().value(filesKey);
    if (!files.isArray())
        return false;
    records.clear();
    for (const QJsonValue &value : files.toArray()) {
        const QJsonValue name = value.toObject().value(fileNameKey);
        const QJsonValue saved = value.toObject().value(savedKey);
        if (!name.isString() || !saved.isBool() || !pathrules::isSafeRelativePath(name.toString()))
            return false;
        records.append({name.toString(), saved.toBool()});
    }
    return true;
}

} // namespace

QString applyJournalPath(const ToolContext &context)
{
    return context.backupDir + QStringLiteral(".journal");
}

bool writeApplyJournal(const ToolContext &context)
{
    QJsonArray files;
    for (const BackupRecord &record : context.backupRecords)
        files.append(QJsonObject{{fileNameKey, record.fileName}, {savedKey, record.saved}});
    QSaveFile file(applyJournalPath(context));
    return file.open(QIODevice::WriteOnly)
           && file.write(QJsonDocument(QJsonObject{{filesKey, files}}).toJson()) >= 0
           && file.commit();
}

bool removeApplyJournal(const ToolContext &context)
{
    const QString path = applyJournalPath(context);
    return QFile::remove(path) || !QFile::exists(path);
}

bool recoverInterruptedApply(ToolContext &context)
{
    const QString path = applyJournalPath(context);
    if (!QFile::exists(path))
        return true;
    if (!readRecords(path, context.backupRecords) || !rollbackFiles(context)
        || !removeApplyJournal(context))
        return false;
    removeBackupDir(context);
    return true;
}
