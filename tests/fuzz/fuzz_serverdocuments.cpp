// libFuzzer target: the readers of "config.json" and "file_index.json" over
// whatever JSON object the bytes make.
#include "serverdocuments.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return 0;
    const QJsonObject object = document.object();
    const ServerManifest manifest = readManifest(object);
    const ServerFileIndex index = readFileIndex(object);
    hasSafePaths(index);
    // What a keyed updater also asks of a document whose signature held.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    signedManifestRefusal(manifest, now);
    signedFileIndexRefusal(index, now);
    return 0;
}
