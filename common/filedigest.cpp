#include "filedigest.h"

#include <QCryptographicHash>
#include <QFile>

namespace filedigest {

namespace {

// Null when the device is null; `complete` says whether every byte up to
// the device's size was read.
QString deviceDigest(QIODevice *device, QCryptographicHash::Algorithm algorithm,
                     bool *complete = nullptr)
{
    if (!device)
        return QString();
    qint64 remaining = device->size();
    device->seek(0);
    QCryptographicHash hash(algorithm);
    char buffer[readSize];
    while (remaining > 0) {
        const qint64 got = device->read(buffer, qMin(remaining, readSize));
        if (got <= 0)
            break;
        hash.addData(buffer, int(got));
        remaining -= got;
    }
    if (complete)
        *complete = remaining == 0;
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

QString deviceMd5(QIODevice *device)
{
    return deviceDigest(device, QCryptographicHash::Md5);
}

QString deviceSha256(QIODevice *device)
{
    return deviceDigest(device, QCryptographicHash::Sha256);
}

QString fileMd5(const QString &path)
{
    if (!QFile::exists(path))
        return QString();
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QString digest = deviceMd5(&file);
    file.close();
    return digest;
}

QString fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    bool complete = false;
    const QString digest = deviceDigest(&file, QCryptographicHash::Sha256, &complete);
    return complete ? digest : QString();
}

} // namespace filedigest
