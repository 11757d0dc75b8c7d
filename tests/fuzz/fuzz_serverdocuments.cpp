// libFuzzer target: the readers of "config.json" and "file_index.json" over
// whatever JSON object the bytes make, and the writers: whatever a reader
// took from a document, written and read again, writes the same bytes.
#include "release.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return 0;
    const QJsonObject object = document.object();
    const ServerManifest manifest = readManifest(object);
    ServerFileIndex index = readFileIndex(object);
    hasSafePaths(index);
    manifestRefusal(manifest);
    fileIndexRefusal(index);
    // What a keyed updater also asks of a document whose signature held.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    signedManifestRefusal(manifest, now);
    signedFileIndexRefusal(index, now);
    unsizedUpdaterRefusal(manifest);

    // Compared as written: writing already makes of a text what UTF-8 can
    // carry, so a second round must change nothing.
    ServerManifest manifestAgain;
    ServerFileIndex indexAgain;
    const QByteArray manifestBytes = manifestDocument(manifest);
    if (!readManifest(manifestBytes, manifestAgain) ||
        manifestDocument(manifestAgain) != manifestBytes)
        __builtin_trap();
    // Unreadable patches are left out when read, so none are written.
    index.patchRefusals.clear();
    const QByteArray indexBytes = fileIndexDocument(index);
    if (!readFileIndex(indexBytes, indexAgain) || !indexAgain.patchRefusals.isEmpty() ||
        fileIndexDocument(indexAgain) != indexBytes)
        __builtin_trap();
    return 0;
}
