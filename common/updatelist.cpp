/*
 * Converts an update list to JSON and back, with one set of key names for both directions.
 * Decoding checks the syntax only, so hasSafePaths has to pass before paths are built from a
 * decoded list.
 */
#include "updatelist.h"

#include "pathrules.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QString fileListKey = QStringLiteral("file_list");
// Used at two levels: for the release in the top object and for the file's own version in each
// entry.
const QString versionKey = QStringLiteral("version");
const QString fileNameKey = QStringLiteral("file_name");
const QString hashKey = QStringLiteral("hash");

} // namespace

QByteArray encodeUpdateList(const UpdateList &list)
{
    QJsonArray files;
    for (const UpdateFileEntry &entry : list.files) {
        QJsonObject object;
        object.insert(fileNameKey, entry.fileName);
        object.insert(versionKey, entry.version);
        object.insert(hashKey, entry.hash);
        files.append(object);
    }
    QJsonObject top;
    top.insert(fileListKey, files);
    top.insert(versionKey, list.version);
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

bool decodeUpdateList(const QByteArray &bytes, UpdateList &list)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // `list` is still untouched here, so malformed bytes leave the caller's contents as they were.
    if (error.error != QJsonParseError::NoError)
        return false;
    // Valid JSON that is not an object, such as [], gives an empty object: the call succeeds with
    // an empty version and no files.
    const QJsonObject top = document.object();
    list.version = top.value(versionKey).toString();
    const QJsonArray files = top.value(fileListKey).toArray();
    list.files.clear();
    list.files.reserve(files.size());
    for (const QJsonValue &value : files) {
        // An element that is not an object becomes an entry with three empty texts; it is not
        // skipped.
        const QJsonObject object = value.toObject();
        list.files.append({object.value(fileNameKey).toString(),
                           object.value(versionKey).toString(), object.value(hashKey).toString()});
    }
    return true;
}

bool hasSafePaths(const UpdateList &list)
{
    if (!pathrules::isSafePathComponent(list.version))
        return false;
    for (const UpdateFileEntry &entry : list.files) {
        if (!pathrules::isSafeRelativePath(entry.fileName))
            return false;
    }
    return true;
}
