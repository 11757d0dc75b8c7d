#pragma once

#include "release.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// What the publisher asks of a published tree's documents, read with the
// release model (common/release.h), which also writes the new ones.

// Whether two file indexes publish the same release: equal but for what a
// re-signing changes ("expires", the "sha256", "size" and "package_size"
// members) and the patches offered from earlier releases. Unreadable indexes
// are compared byte for byte.
bool isSameRelease(const QByteArray &fileIndex, const QByteArray &other);

// The entries of a published file index by file name; empty when it cannot be read.
QHash<QString, UpdateFileEntry> publishedEntries(const QByteArray &fileIndex);

// The release number a published file index gives, as the updater reads it.
// `ok` is false when the document is not a JSON object or its "version" is not
// a release number from 1 to 4294967295.
quint32 publishedRelease(const QByteArray &fileIndex, bool &ok);
