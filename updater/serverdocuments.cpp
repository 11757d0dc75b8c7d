#include "serverdocuments.h"

#include "filedigest.h"
#include "jsonbytes.h"
#include "pathrules.h"
#include "signedindex.h"
#include "tovrinupdater.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// A missing member or one of another type reads as an empty text.
QString text(const QJsonObject &object, const char *member)
{
    return object.value(QLatin1String(member)).toString();
}

qint64 byteCount(const QJsonObject &object, const char *member)
{
    return jsonByteCount(object.value(QLatin1String(member)));
}

} // namespace

ServerManifest readManifest(const QJsonObject &object)
{
    return {text(object, "update_version"),
            text(object, "update_url"),
            text(object, "update_system_name"),
            text(object, "update_system_md5"),
            text(object, "update_index_file"),
            text(object, "update_system_sha256"),
            text(object, "expires"),
            byteCount(object, "update_system_package_size")};
}

ServerFileIndex readFileIndex(const QJsonObject &object)
{
    ServerFileIndex index;
    index.version = text(object, "version");
    index.updateUrl = text(object, "update_url");
    index.expires = text(object, "expires");
    const QJsonArray files = object.value(QLatin1String("file_list")).toArray();
    index.fileList.reserve(files.size());
    for (const QJsonValue &value : files) {
        const QJsonObject entry = value.toObject();
        index.fileList.append(
            {text(entry, "file_name"), text(entry, "version"), text(entry, "hash")});
        index.fileSha256.append(text(entry, "sha256"));
        index.filePackageSize.append(byteCount(entry, "package_size"));
        QString refusal;
        index.filePatches.append(filepatches::fromJson(entry.value(filepatches::memberName),
                                                       index.fileList.constLast().hash, refusal));
        if (!refusal.isEmpty())
            index.patchRefusals.append(index.fileList.constLast().fileName + QStringLiteral(": ") +
                                       refusal);
    }
    return index;
}

QString signedManifestRefusal(const ServerManifest &manifest, const QDateTime &now)
{
    if (!manifest.updateSystemSha256.isEmpty() &&
        !filedigest::isSha256Text(manifest.updateSystemSha256))
        return QStringLiteral("unreadable update_system_sha256");
    return signedindex::expiryRefusal(manifest.expires, now);
}

QString signedFileIndexRefusal(const ServerFileIndex &index, const QDateTime &now)
{
    if (index.fileSha256.size() != index.fileList.size())
        return QStringLiteral("digests do not match the file list");
    for (int i = 0; i < index.fileList.size(); ++i) {
        if (!filedigest::isSha256Text(index.fileSha256.at(i)))
            return QStringLiteral("no sha256 for ") + index.fileList.at(i).fileName;
    }
    return signedindex::expiryRefusal(index.expires, now);
}

bool hasSafePaths(const ServerFileIndex &index)
{
    if (!pathrules::isSafePathComponent(index.version))
        return false;
    for (const UpdateFileEntry &entry : index.fileList) {
        if (!pathrules::isSafeRelativePath(entry.fileName) ||
            !pathrules::isSafePathComponent(entry.hash))
            return false;
    }
    return true;
}

void TovrinUpdater::readServerDocument()
{
    loadServerDocument();
}

bool TovrinUpdater::loadServerDocument()
{
    QByteArray bytes;
    if (downloadFile && downloadFile->size() <= maxDocumentBytes) {
        downloadFile->seek(0);
        bytes = downloadFile->readAll();
    }
    // With keys built in, nothing unsigned is even parsed.
    if (signaturesRequired() && !isSignedDocument(bytes)) {
        refuseDocument(QStringLiteral("not signed by a built-in key"));
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        fileCount = 0;
        finish(Outcome::DocumentRefused);
        return false;
    }
    const bool isManifest = current.kind == Request::Manifest;
    const bool isFileIndex = current.kind == Request::FileIndex;
    const QJsonObject top = document.object();
    QString refusal;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (isManifest) {
        manifest = readManifest(top);
        if (signaturesRequired())
            refusal = signedManifestRefusal(manifest, now);
    } else if (isFileIndex) {
        const ServerFileIndex read = readFileIndex(top);
        fileIndex.updateUrl = read.updateUrl;
        fileIndex.version = read.version;
        fileIndex.fileList += read.fileList;
        fileIndex.expires = read.expires;
        fileIndex.fileSha256 += read.fileSha256;
        fileIndex.filePackageSize += read.filePackageSize;
        fileIndex.filePatches += read.filePatches;
        fileIndex.patchRefusals += read.patchRefusals;
        // The packages still serve these files; only the patches are left out.
        for (const QString &refusal : read.patchRefusals)
            qDebug() << "patches ignored" << refusal;
        fileCount = fileIndex.fileList.size();
        if (signaturesRequired())
            refusal = signedFileIndexRefusal(fileIndex, now);
    }
    if (!refusal.isEmpty()) {
        refuseDocument(refusal);
        return false;
    }
    // These names become parts of staging paths.
    if (isFileIndex && !hasSafePaths(fileIndex))
        fileCount = 0;
    return true;
}
