#pragma once

#include "releasesignature.h"
#include "updatelist.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// The install tool's check of an update list against the signed file index
// the updater kept in the staging directory: the list is the user's file
// and may have been changed after the download; the index is the vendor's
// word. What the tool installs must be named there with the same MD5.
namespace signedindex {

// Staged beside the update list, as the updater fetched them.
inline const QString fileIndexName = QStringLiteral("file_index.json");
inline const QString signatureName = QStringLiteral("file_index.json.sig");

// The SHA-256 the signed index gives each listed file, by file name.
using Digests = QHash<QString, QString>;

// True when `index` carries a valid signature `signature` by one of `keys`,
// gives the list's release number, and names every listed file with the
// listed MD5 and a SHA-256; `digests` then holds one SHA-256 per listed file
// name. Otherwise false, `why` says what did not hold (for the log), and
// `digests` is empty. Expiry is the updater's check at download time, not
// this one's: an install may rightly come weeks later.
bool listedDigests(const QByteArray &index, const QByteArray &signature,
                   const releasesignature::PublicKeys &keys, const UpdateList &list,
                   Digests &digests, QString &why);

} // namespace signedindex
