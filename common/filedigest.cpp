/*
 * Hashes devices and files piece by piece and gives the digest as hex text. The MD5 and SHA-256
 * functions share the loop in deviceDigest and differ in the hash they pass and in how they treat
 * a file that fails to open or ends early.
 */
#include "filedigest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <memory>

namespace filedigest {

namespace {

// Null when the device is null; `complete` says whether every byte up to
// the device's size was read.
template <typename Hash>
QString deviceDigest(QIODevice *device, Hash &hash, bool *complete = nullptr)
{
    if (!device)
        return QString();
    // The size is taken once, so bytes appended while the loop runs are not hashed.
    qint64 remaining = device->size();
    device->seek(0);
    const std::unique_ptr<char[]> buffer(new char[readSize]);
    while (remaining > 0) {
        // An error or an early end stops the loop, and the digest then covers only what came
        // before; `remaining` stays above zero to show it.
        const qint64 got = device->read(buffer.get(), qMin(remaining, readSize));
        if (got <= 0)
            break;
        hash.addData(buffer.get(), int(got));
        remaining -= got;
    }
    if (complete)
        *complete = remaining == 0;
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

QString deviceMd5(QIODevice *device)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    return deviceDigest(device, hash);
}

QString deviceSha256(QIODevice *device)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return deviceDigest(device, hash);
}

QString fileMd5(const QString &path)
{
    if (!QFile::exists(path))
        return QString();
    QFile file(path);
    // Read straight into the digest's buffer, not through QFile's own.
    file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    const QString digest = deviceMd5(&file);
    file.close();
    return digest;
}

QString fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QString();
    bool complete = false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QString digest = deviceDigest(&file, hash, &complete);
    // The digest of a partly read file looks like any other, so it is dropped here.
    return complete ? digest : QString();
}

bool isSha256Text(const QString &text)
{
    // "\z" is used because "$" would also match before a final line break.
    static const QRegularExpression form(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return form.match(text).hasMatch();
}

} // namespace filedigest
