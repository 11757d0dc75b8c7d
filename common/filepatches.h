#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

// The patches a file index may offer for one of its files: each turns an
// earlier version of the file (known by its MD5) into the listed one. The
// publisher writes the "patches" member of a "file_list" entry with these,
// the updater reads it with them. A patch lies beside the file's package as
// "<file_name>.<from md5>.<to md5>" and the suffix of its format.
//
// Two formats: a zstd frame with the earlier file as its reference prefix
// (".zst", an element without "format"), and the delta patch of deltapatch.h
// (".zvd", "format": "zvd"). An updater takes only the formats it knows and
// skips the other elements: one from before the delta patch ignores the
// "format" member, asks for the ".zst" name, which is not there, and fetches
// the package. The publisher offers one patch per earlier file.
namespace filepatches {

inline const QString memberName = QStringLiteral("patches");
inline const QString formatMember = QStringLiteral("format");
inline const QString suffix = QStringLiteral(".zst");

enum class Format { Zstd, Delta };

struct FilePatch
{
    QString from;    // MD5 of the earlier file, 32 lower-case hex digits
    qint64 size = 0; // bytes of the patch file as served
    QString sha256;  // SHA-256 of the patch file, 64 lower-case hex digits
    Format format = Format::Zstd;

    bool operator==(const FilePatch &other) const
    {
        return from == other.from && size == other.size && sha256 == other.sha256 &&
               format == other.format;
    }
};
using FilePatches = QVector<FilePatch>;

// The window (as a power of two) a patch between files of these sizes is made
// with: the smallest that covers the larger file, from 2^10 to 2^31. The
// updater refuses a patch whose frame asks for more.
int windowLog(qint64 fromSize, qint64 toSize);

// The patch file's name for the file `fileName` (a path below the files URL).
// Every format's suffix has the same length, so the staged file's name is the
// patch's less as many characters whatever the format.
QString patchName(const QString &fileName, const QString &fromMd5, const QString &toMd5,
                  Format format = Format::Zstd);

// Reads the "patches" member's value of an entry whose own MD5 is `toMd5`.
// An absent member gives no patches. A member of any other shape than the
// one written by `toJson` (an element that is not an object, a digest not in
// lower-case hex, a size that is not a whole number of bytes above zero, two
// patches from the same file, a patch from the file to itself) gives no
// patches either, and `refusal` says why; the file is then fetched whole.
// An element whose "format" is not one of ours is left out, whatever else it
// holds.
FilePatches fromJson(const QJsonValue &value, const QString &toMd5, QString &refusal);

QJsonArray toJson(const FilePatches &patches);

} // namespace filepatches
