/*
 * Reads and writes the list of patches offered for one file, and works out the name and window
 * size of a patch. fromJson takes the elements in order and skips those of an unknown format, but
 * one malformed element of a known format discards the whole list and sets the reason. toJson
 * writes the form that fromJson accepts.
 */
#include "filepatches.h"

#include "deltapatch.h"
#include "jsonbytes.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace filepatches {

namespace {

bool isHex(const QString &text, int digits)
{
    static const QRegularExpression md5(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    static const QRegularExpression sha256(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    // Any count other than 32 is checked as a SHA-256.
    return (digits == 32 ? md5 : sha256).match(text).hasMatch();
}

// A patch is never empty: a byte count above zero, else -1.
qint64 byteCount(const QJsonValue &value)
{
    const qint64 count = jsonByteCount(value);
    return count >= 1 ? count : -1;
}

const QString deltaFormatName = QStringLiteral("zvd");

// Absent: the zstd frame, the only format before there were others.
bool formatOf(const QJsonValue &value, Format &format)
{
    if (value.isUndefined()) {
        format = Format::Zstd;
        return true;
    }
    // toString gives an empty text for a value that is no string, so a number or null here counts
    // as an unknown format.
    if (value.toString() == deltaFormatName) {
        format = Format::Delta;
        return true;
    }
    return false;
}

// The empty list returned here also drops the patches that were read before the bad element.
FilePatches refuse(QString &refusal, const QString &why)
{
    refusal = why;
    return {};
}

} // namespace

int windowLog(qint64 fromSize, qint64 toSize)
{
    const qint64 larger = std::max(fromSize, toSize);
    int log = 10;
    // For a larger file of 1500 bytes the log goes from 10 to 11, as 1024 is too small and 2048
    // covers it; exactly 1024 stays at 10. Above 2^31 bytes the window no longer covers the file.
    while (log < 31 && (qint64(1) << log) < larger)
        ++log;
    return log;
}

QString patchName(const QString &fileName, const QString &fromMd5, const QString &toMd5,
                  Format format)
{
    return fileName + QLatin1Char('.') + fromMd5 + QLatin1Char('.') + toMd5 +
           (format == Format::Delta ? deltapatch::suffix : suffix);
}

FilePatches fromJson(const QJsonValue &value, const QString &toMd5, QString &refusal)
{
    // Cleared at the start because an empty text is how the caller knows that nothing was refused.
    refusal.clear();
    if (value.isUndefined())
        return {};
    if (!value.isArray())
        return refuse(refusal, QStringLiteral("\"patches\" is not an array"));
    FilePatches patches;
    QSet<QString> seen;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isObject())
            return refuse(refusal, QStringLiteral("a patch is not an object"));
        const QJsonObject object = element.toObject();
        Format format;
        // The skip comes before the other checks and before `seen`, so an element of an unknown
        // format can neither spoil the list nor count as a second patch from the same file.
        if (!formatOf(object.value(formatMember), format))
            continue;
        const FilePatch patch{object.value(QLatin1String("from")).toString(),
                              byteCount(object.value(QLatin1String("size"))),
                              object.value(QLatin1String("sha256")).toString(), format};
        // "from" becomes part of the patch's URL and staging path.
        if (!isHex(patch.from, 32))
            return refuse(refusal, QStringLiteral("a patch's \"from\" is not an MD5"));
        if (patch.size < 0)
            return refuse(refusal, QStringLiteral("a patch's \"size\" is not a byte count"));
        if (!isHex(patch.sha256, 64))
            return refuse(refusal, QStringLiteral("a patch's \"sha256\" is not a SHA-256"));
        if (patch.from == toMd5)
            return refuse(refusal, QStringLiteral("a patch from the file to itself"));
        // Which patch an installed file takes must not depend on list order.
        if (seen.contains(patch.from))
            return refuse(refusal, QStringLiteral("two patches from ") + patch.from);
        seen.insert(patch.from);
        patches.append(patch);
    }
    return patches;
}

QJsonArray toJson(const FilePatches &patches)
{
    QJsonArray array;
    for (const FilePatch &patch : patches) {
        QJsonObject object;
        object.insert(QStringLiteral("from"), patch.from);
        // JSON numbers are doubles; sizes that came through fromJson are below 2^53 and so stay
        // exact.
        object.insert(QStringLiteral("size"), double(patch.size));
        object.insert(QStringLiteral("sha256"), patch.sha256);
        // Zstd is written by leaving the member out, which formatOf reads back as Zstd.
        if (patch.format == Format::Delta)
            object.insert(formatMember, deltaFormatName);
        array.append(object);
    }
    return array;
}

} // namespace filepatches
