#pragma once

#include "filepatches.h"
#include "updatefileentry.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

struct PublishedUpdater
{
    QString version;         // FileVersion of the updater executable; empty when none is published
    QString md5;             // MD5 of the executable itself, not of its package
    QString sha256;          // its SHA-256, written only into signed manifests
    qint64 packageSize = -1; // bytes of its package, likewise; -1: not made in this run
    qint64 size = -1;        // bytes of the executable, likewise
};

// What only signed documents carry. Members that the updater's readers do
// not know, so unsigned documents stay exactly as they were.
struct SignedExtras
{
    bool enabled = false;
    QString expires;             // "expires", UTC ISO 8601; empty: none
    QStringList fileSha256;      // per "file_list" entry, in the same order
    QVector<qint64> packageSize; // likewise: bytes of each package, as served
    QVector<qint64> fileSize;    // likewise: bytes of each file itself, unpacked
};

// "config.json" as UTF-8 JSON text.
QByteArray manifestDocument(const QString &updateUrl, const PublishedUpdater &updater,
                            const SignedExtras &extras = {});

// "file_index.json" as UTF-8 JSON text. `patches` gives, by position, what
// each entry offers besides its package; an entry without patches (and an
// index published without earlier releases) has no "patches" member.
QByteArray fileIndexDocument(const QString &release, const QString &updateUrl,
                             const UpdateFileList &files, const SignedExtras &extras = {},
                             const QVector<filepatches::FilePatches> &patches = {});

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
