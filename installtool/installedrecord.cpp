/*
 * Keeps the installed release and its file index as two files in the tool's own place, and derives
 * from the record the lowest release that may be installed.
 */
#include "installedrecord.h"

#include "toolcontext.h"
#include "toolfiles.h"
#include "versioncompare.h"

#include <QDebug>

namespace {

const QString recordName = QStringLiteral("installed.json");
const QString indexName = QStringLiteral("installed_file_index.json");
constexpr qint64 recordLimit = 64 * 1024;

} // namespace

InstalledRecord readInstalledRecord(const ToolContext &context)
{
    QByteArray bytes;
    InstalledRecord record;
    if (readSmallFile(context.place, recordName, recordLimit, bytes).ok())
        readInstalledRecord(bytes, record);
    return record;
}

QByteArray readInstalledIndex(const ToolContext &context)
{
    QByteArray bytes;
    // A failed read may leave part of the file in the buffer; callers get nothing instead.
    if (!readSmallFile(context.place, indexName, maxDocumentBytes, bytes).ok())
        bytes.clear();
    return bytes;
}

// An empty index skips the first write and leaves the index kept earlier in place.
bool writeInstalledRecord(const ToolContext &context, const InstalledRecord &record,
                          const QByteArray &index)
{
    QString error;
    // The index first: a record never names a release whose index is not kept.
    if ((index.isEmpty() ||
         writeWholeFile(context.place, indexName, index, context.placeRights, error)) &&
        writeWholeFile(context.place, recordName, installedRecordDocument(record),
                       context.placeRights, error))
        return true;
    qDebug() << "record fail" << context.placePath << error;
    return false;
}

// The higher number wins: with 12 from the record and 10 from the state file the floor is 12.
quint32 installedFloor(const ToolContext &context)
{
    return qMax(versioncompare::releaseNumber(readInstalledRecord(context).release),
                versioncompare::releaseNumber(readRecordedState(context).version));
}
