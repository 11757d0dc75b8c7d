/*
 * Parses the bytes of a published file index to get its release number, to look up its entries by
 * file name, and to tell whether two indexes describe the same release.
 */
#include "documents.h"

#include "publishoptions.h"

// Callers must look at ok, since 0 is returned for an unreadable index or version.
quint32 publishedRelease(const QByteArray &fileIndex, bool &ok)
{
    ServerFileIndex index;
    ok = false;
    if (!readFileIndex(fileIndex, index))
        return 0;
    const QString release = canonicalRelease(index.version);
    ok = !release.isEmpty();
    return ok ? release.toUInt() : 0;
}

QHash<QString, UpdateFileEntry> publishedEntries(const QByteArray &fileIndex)
{
    ServerFileIndex index;
    readFileIndex(fileIndex, index);
    // A file name listed twice keeps its later entry.
    QHash<QString, UpdateFileEntry> entries;
    for (const UpdateFileEntry &entry : qAsConst(index.fileList))
        entries.insert(entry.fileName, entry);
    return entries;
}

namespace {

// What a re-signing or new patches change, left out; and "program", which
// indexes published before it was written lack.
ServerFileIndex withoutSigningExtras(const ServerFileIndex &index)
{
    ServerFileIndex plain;
    plain.version = index.version;
    plain.updateUrl = index.updateUrl;
    for (int i = 0; i < index.fileList.size(); ++i)
        plain.append(index.fileList.at(i));
    return plain;
}

} // namespace

bool isSameRelease(const QByteArray &fileIndex, const QByteArray &other)
{
    ServerFileIndex one;
    // Without a readable first index there is nothing to strip, so the two count as the same
    // release when their bytes are equal.
    if (!readFileIndex(fileIndex, one))
        return fileIndex == other;
    ServerFileIndex two;
    if (!readFileIndex(other, two))
        return false;
    return withoutSigningExtras(one) == withoutSigningExtras(two);
}
