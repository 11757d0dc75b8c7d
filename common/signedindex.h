#pragma once

#include "places.h"
#include "release.h"
#include "releasesignature.h"
#include "updatelist.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVector>

// The install tool's check of an update list against the signed file index
// the updater kept in the staging directory: the list is the user's file
// and may have been changed after the download; the index is the vendor's
// word. What the tool installs must be named there with the same MD5.
namespace signedindex {

// Staged beside the update list, as the updater fetched them.
inline const QString fileIndexName = places::fileIndexName;
inline const QString signatureName = places::fileIndexName + releasesignature::signatureSuffix;

// What the signed index says of one listed file.
struct SignedFile
{
    QString sha256; // lower-case hex
    qint64 size = -1; // bytes of the file itself; -1 where the index gives none
    FileMode mode = FileMode::Unstated; // whether it is installed executable
};
using Digests = QHash<QString, SignedFile>;

// True when `index` carries a valid signature `signature` by one of `keys`,
// has not expired at `now`, gives the list's release number, and names every
// listed file with the listed MD5 and a SHA-256; `digests` then holds what it
// says of each listed file and `unlisted` the entries of the release that the
// list leaves out. Otherwise false, `why` says what did not hold (for the
// log), and both are empty.
bool listedDigests(const QByteArray &index, const QByteArray &signature,
                   const releasesignature::PublicKeys &keys, const UpdateList &list,
                   const QDateTime &now, Digests &digests, QVector<UpdateFileEntry> &unlisted,
                   QString &why);

} // namespace signedindex
