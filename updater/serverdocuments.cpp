#include "serverdocuments.h"

#include "pathrules.h"
#include "tovrinupdater.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// The documents are a few kilobytes; a body far beyond that is not one of
// them and is not read into memory.
constexpr qint64 maxDocumentBytes = 16 * 1024 * 1024;

// A missing member or one of another type reads as an empty text.
QString text(const QJsonObject &object, const char *member)
{
    return object.value(QLatin1String(member)).toString();
}

} // namespace

ServerManifest readManifest(const QJsonObject &object)
{
    return {text(object, "update_version"), text(object, "update_url"),
            text(object, "update_system_name"), text(object, "update_system_md5"),
            text(object, "update_index_file")};
}

ServerFileIndex readFileIndex(const QJsonObject &object)
{
    ServerFileIndex index;
    index.version = text(object, "version");
    index.updateUrl = text(object, "update_url");
    const QJsonArray files = object.value(QLatin1String("file_list")).toArray();
    index.fileList.reserve(files.size());
    for (const QJsonValue &value : files) {
        const QJsonObject entry = value.toObject();
        index.fileList.append(
            {text(entry, "file_name"), text(entry, "version"), text(entry, "hash")});
    }
    return index;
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
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        fileCount = 0;
        emit sysFinished();
        return false;
    }
    const QJsonObject top = document.object();
    if (manifestDone) {
        manifest = readManifest(top);
    } else if (fileIndexDone) {
        const ServerFileIndex read = readFileIndex(top);
        fileIndex.updateUrl = read.updateUrl;
        fileIndex.version = read.version;
        fileIndex.fileList += read.fileList;
        fileCount = fileIndex.fileList.size();
        fileIndexPos = 0;
    }
    // These names become parts of staging paths.
    if (fileIndexDone && !hasSafePaths(fileIndex))
        fileCount = 0;
    return true;
}
