#include "documents.h"

#include "namerules.h"
#include "places.h"
#include "publishoptions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// QJsonDocument writes members sorted by name, so equal input gives equal bytes.

QByteArray manifestDocument(const QString &updateUrl, const PublishedUpdater &updater)
{
    QJsonObject manifest;
    manifest.insert(QStringLiteral("update_version"), updater.version);
    manifest.insert(QStringLiteral("update_url"), updateUrl);
    manifest.insert(QStringLiteral("update_system_name"), places::updaterExeName);
    manifest.insert(QStringLiteral("update_system_md5"), updater.md5);
    manifest.insert(QStringLiteral("update_index_file"), namerules::fileIndexName);
    return QJsonDocument(manifest).toJson(QJsonDocument::Indented);
}

QByteArray fileIndexDocument(const QString &release, const QString &updateUrl,
                             const UpdateFileList &files)
{
    QJsonArray list;
    for (const UpdateFileEntry &entry : files) {
        QJsonObject object;
        object.insert(QStringLiteral("file_name"), entry.fileName);
        object.insert(QStringLiteral("version"), entry.version);
        object.insert(QStringLiteral("hash"), entry.hash);
        list.append(object);
    }
    QJsonObject index;
    index.insert(QStringLiteral("version"), release);
    index.insert(QStringLiteral("update_url"), updateUrl);
    index.insert(QStringLiteral("file_list"), list);
    return QJsonDocument(index).toJson(QJsonDocument::Indented);
}

quint32 publishedRelease(const QByteArray &fileIndex, bool &ok)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(fileIndex, &error);
    ok = false;
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return 0;
    const QString release =
        canonicalRelease(document.object().value(QStringLiteral("version")).toString());
    ok = !release.isEmpty();
    return ok ? release.toUInt() : 0;
}

QHash<QString, UpdateFileEntry> publishedEntries(const QByteArray &fileIndex)
{
    QHash<QString, UpdateFileEntry> entries;
    const QJsonArray list =
        QJsonDocument::fromJson(fileIndex).object().value(QStringLiteral("file_list")).toArray();
    for (const QJsonValue &value : list) {
        const QJsonObject object = value.toObject();
        const UpdateFileEntry entry{object.value(QStringLiteral("file_name")).toString(),
                                    object.value(QStringLiteral("version")).toString(),
                                    object.value(QStringLiteral("hash")).toString()};
        entries.insert(entry.fileName, entry);
    }
    return entries;
}
