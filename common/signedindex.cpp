/*
 * Compares an update list with a signed file index and returns what the index says of each listed
 * file. Signature, expiry and release are checked before any file entry is used; then the index
 * entries are gathered by name and each list entry is looked up among them. The first mismatch
 * ends the whole check through fail, so a caller gets results for the full list or none.
 */
#include "signedindex.h"

#include "release.h"

#include <QSet>

namespace signedindex {

namespace {

struct Signed
{
    UpdateFileEntry entry;
    SignedFile file;
};

// Clears both results because the loop over the list may already have filled part of the digests
// when a later file fails.
bool fail(Digests &digests, QVector<UpdateFileEntry> &unlisted, QString &why,
          const QString &reason)
{
    digests.clear();
    unlisted.clear();
    why = reason;
    return false;
}

} // namespace

bool listedDigests(const QByteArray &index, const QByteArray &signature,
                   const releasesignature::PublicKeys &keys, const UpdateList &list,
                   const QDateTime &now, Digests &digests, QVector<UpdateFileEntry> &unlisted,
                   QString &why)
{
    digests.clear();
    unlisted.clear();
    // The signature covers the raw bytes, so it is checked before they are parsed.
    if (!releasesignature::isSignedBy(index, signature, keys))
        return fail(digests, unlisted, why,
                    QStringLiteral("file index not signed by a built-in key"));
    ServerFileIndex signedIndex;
    if (!readFileIndex(index, signedIndex))
        return fail(digests, unlisted, why,
                    QStringLiteral("signed file index is not a JSON object"));
    const QString expired = expiryRefusal(signedIndex.expires, now);
    if (!expired.isEmpty())
        return fail(digests, unlisted, why, QStringLiteral("signed file index ") + expired);
    // A list staged for another release must not borrow this one's word.
    if (signedIndex.version != list.version || list.version.isEmpty())
        return fail(digests, unlisted, why,
                    QStringLiteral("signed file index is release ") + signedIndex.version +
                        QStringLiteral(", the list ") + list.version);

    // The hash has no order of its own; `order` keeps each name once, in index order, so that
    // `unlisted` comes out in that order.
    QHash<QString, Signed> byName;
    QVector<QString> order;
    QSet<QString> ambiguous;
    for (int i = 0; i < signedIndex.fileList.size(); ++i) {
        // The four lists run in parallel: position i means the same file in each, so the other
        // three must be at least as long as fileList.
        const Signed known{
            signedIndex.fileList.at(i),
            {signedIndex.fileSha256.at(i), signedIndex.fileSize.at(i), signedIndex.fileMode.at(i)}};
        // An exact repeat of an entry does no harm; only differing digests, size or mode make a
        // name ambiguous. The name then stays so: with digests x, y, y the third entry agrees with
        // the second, but the second already marked it.
        const auto earlier = byName.constFind(known.entry.fileName);
        if (earlier == byName.cend())
            order.append(known.entry.fileName);
        else if (earlier->entry.hash != known.entry.hash ||
                 earlier->file.sha256 != known.file.sha256 ||
                 earlier->file.size != known.file.size || earlier->file.mode != known.file.mode)
            ambiguous.insert(known.entry.fileName);
        byName.insert(known.entry.fileName, known);
    }

    QSet<QString> listed;
    for (const UpdateFileEntry &entry : list.files) {
        listed.insert(entry.fileName);
        const auto known = byName.constFind(entry.fileName);
        if (known == byName.cend())
            return fail(digests, unlisted, why,
                        QStringLiteral("not in the signed file index: ") + entry.fileName);
        // An ambiguous name is refused only when the list uses it. One the list leaves out goes to
        // `unlisted` with its last entry.
        if (ambiguous.contains(entry.fileName))
            return fail(digests, unlisted, why,
                        QStringLiteral("listed twice with other digests in the signed file "
                                       "index: ") +
                            entry.fileName);
        // Hex digits may differ in case. The test for an empty hash is needed because two empty
        // texts would compare equal and pass as a match.
        if (known->entry.hash.compare(entry.hash, Qt::CaseInsensitive) != 0 || entry.hash.isEmpty())
            return fail(digests, unlisted, why,
                        QStringLiteral("MD5 differs from the signed file index: ") +
                            entry.fileName);
        if (!releasemodel::isSha256Text(known->file.sha256))
            return fail(digests, unlisted, why,
                        QStringLiteral("no SHA-256 in the signed file index: ") + entry.fileName);
        digests.insert(entry.fileName, known->file);
    }
    for (const QString &name : qAsConst(order)) {
        if (!listed.contains(name))
            unlisted.append(byName.value(name).entry);
    }
    why.clear();
    return true;
}

} // namespace signedindex
