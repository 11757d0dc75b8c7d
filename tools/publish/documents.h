#pragma once

#include "updatefileentry.h"

#include <QByteArray>
#include <QHash>
#include <QString>

struct PublishedUpdater
{
    QString version; // FileVersion of the updater executable; empty when none is published
    QString md5;     // MD5 of the executable itself, not of its package
};

// "config.json" as UTF-8 JSON text.
QByteArray manifestDocument(const QString &updateUrl, const PublishedUpdater &updater);

// "file_index.json" as UTF-8 JSON text.
QByteArray fileIndexDocument(const QString &release, const QString &updateUrl,
                             const UpdateFileList &files);

// The entries of a published file index by file name; empty when it cannot be read.
QHash<QString, UpdateFileEntry> publishedEntries(const QByteArray &fileIndex);

// The release number a published file index gives, as the updater reads it.
// `ok` is false when the document is not a JSON object or its "version" is not
// a release number from 1 to 4294967295.
quint32 publishedRelease(const QByteArray &fileIndex, bool &ok);
