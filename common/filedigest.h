#pragma once

#include <QString>

class QIODevice;

// MD5 and SHA-256 digests as lower-case hex digits (32 and 64), read in
// 64 KiB pieces so a large file is never held in memory.
namespace filedigest {

constexpr qint64 readSize = 64 * 1024;

// Digest of the device's whole contents from position 0; a null text for a
// null device. Leaves the device after the last byte read.
QString deviceMd5(QIODevice *device);
QString deviceSha256(QIODevice *device);

// Digest of the file; an empty text when no file exists there. A file that
// exists but cannot be read gives the digest of no bytes.
QString fileMd5(const QString &path);

// Digest of the file; an empty text when it cannot be opened or read whole.
QString fileSha256(const QString &path);

// Whether `text` is a SHA-256 as the signed documents give it: 64 lower-case
// hex digits.
bool isSha256Text(const QString &text);

} // namespace filedigest
