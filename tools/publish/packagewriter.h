#pragma once

#include <QString>

#include <functional>

// Writes a package: a zip holding the one file `sourcePath` under
// `memberName`. The same file always gives the same bytes: the entry carries
// a fixed time and fixed attributes. The file is streamed in pieces.
// `digests` receives the MD5 and SHA-256 of the bytes that went in;
// `progress` is called with each piece's length. Returns an empty text on
// success, else why not.
struct PackedDigests
{
    QString md5;
    QString sha256;
    qint64 packageSize = 0; // bytes of the finished zip, as served
};
QString writePackage(const QString &sourcePath, const QString &memberName, const QString &zipPath,
                     PackedDigests &digests, const std::function<void(qint64)> &progress);

// Reads back the file `memberName` of the published package `zipPath`:
// its MD5 and SHA-256, its size in `fileSize` and the package's size.
// Returns an empty text on success, else why not.
QString readPackage(const QString &zipPath, const QString &memberName, PackedDigests &digests,
                    qint64 &fileSize);
