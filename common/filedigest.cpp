#include "filedigest.h"

#include <QCryptographicHash>
#include <QFile>

namespace filedigest {

QString deviceMd5(QIODevice *device)
{
    if (!device)
        return QString();
    qint64 remaining = device->size();
    device->seek(0);
    QCryptographicHash md5(QCryptographicHash::Md5);
    char buffer[readSize];
    while (remaining > 0) {
        const qint64 got = device->read(buffer, qMin(remaining, readSize));
        if (got <= 0)
            break;
        md5.addData(buffer, int(got));
        remaining -= got;
    }
    return QString::fromLatin1(md5.result().toHex());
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

} // namespace filedigest
