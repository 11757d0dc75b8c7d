#include "documents.h"

#include "namerules.h"
#include "places.h"
#include "publishoptions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// QJsonDocument writes members sorted by name, so equal input gives equal bytes.

QByteArray manifestDocument(const QString &updateUrl, const PublishedUpdater &updater,
                            const SignedExtras &extras)
{
    QJsonObject manifest;
    manifest.insert(QStringLiteral("update_version"), updater.version);
    manifest.insert(QStringLiteral("update_url"), updateUrl);
    manifest.insert(QStringLiteral("update_system_name"), places::updaterExeName);
    manifest.insert(QStringLiteral("update_system_md5"), updater.md5);
    manifest.insert(QStringLiteral("update_index_file"), namerules::fileIndexName);
    if (extras.enabled) {
        if (!updater.sha256.isEmpty())
            manifest.insert(QStringLiteral("update_system_sha256"), updater.sha256);
        if (updater.packageSize >= 0)
            manifest.insert(QStringLiteral("update_system_package_size"),
                            double(updater.packageSize));
        if (updater.size >= 0)
            manifest.insert(QStringLiteral("update_system_size"), double(updater.size));
        if (!extras.expires.isEmpty())
            manifest.insert(QStringLiteral("expires"), extras.expires);
    }
    return QJsonDocument(manifest).toJson(QJsonDocument::Indented);
}

QByteArray fileIndexDocument(const QString &release, const QString &updateUrl,
                             const UpdateFileList &files, const SignedExtras &extras,
                             const QVector<filepatches::FilePatches> &patches)
{
    QJsonArray list;
    for (int i = 0; i < files.size(); ++i) {
        const UpdateFileEntry &entry = files.at(i);
        QJsonObject object;
        object.insert(QStringLiteral("file_name"), entry.fileName);
        object.insert(QStringLiteral("version"), entry.version);
        object.insert(QStringLiteral("hash"), entry.hash);
        if (extras.enabled) {
            object.insert(QStringLiteral("sha256"), extras.fileSha256.value(i));
            object.insert(QStringLiteral("package_size"), double(extras.packageSize.value(i)));
            object.insert(QStringLiteral("size"), double(extras.fileSize.value(i)));
        }
        if (!patches.value(i).isEmpty())
            object.insert(filepatches::memberName, filepatches::toJson(patches.at(i)));
        list.append(object);
    }
    QJsonObject index;
    index.insert(QStringLiteral("version"), release);
    index.insert(QStringLiteral("update_url"), updateUrl);
    index.insert(QStringLiteral("file_list"), list);
    if (extras.enabled && !extras.expires.isEmpty())
        index.insert(QStringLiteral("expires"), extras.expires);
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

namespace {

QJsonObject withoutSigningExtras(const QJsonObject &index)
{
    QJsonObject plain = index;
    plain.remove(QStringLiteral("expires"));
    QJsonArray list;
    for (const QJsonValue &value : index.value(QStringLiteral("file_list")).toArray()) {
        QJsonObject entry = value.toObject();
        entry.remove(QStringLiteral("sha256"));
        entry.remove(QStringLiteral("package_size"));
        entry.remove(filepatches::memberName);
        entry.remove(QStringLiteral("size"));
        list.append(entry);
    }
    plain.insert(QStringLiteral("file_list"), list);
    return plain;
}

} // namespace

bool isSameRelease(const QByteArray &fileIndex, const QByteArray &other)
{
    QJsonParseError error;
    const QJsonDocument one = QJsonDocument::fromJson(fileIndex, &error);
    if (error.error != QJsonParseError::NoError || !one.isObject())
        return fileIndex == other;
    const QJsonDocument two = QJsonDocument::fromJson(other, &error);
    if (error.error != QJsonParseError::NoError || !two.isObject())
        return false;
    return withoutSigningExtras(one.object()) == withoutSigningExtras(two.object());
}
