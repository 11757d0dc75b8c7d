#include "resultchannel.h"

#include "pause.h"

#include <QBuffer>
#include <QDataStream>
#include <QSharedMemory>

#include <cstring>

namespace resultchannel {

QByteArray encode(const QString &text)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream stream(&buffer);
    stream << text;
    return buffer.data();
}

QString decode(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    QString text;
    stream >> text;
    if (stream.status() != QDataStream::Ok)
        return {};
    return text;
}

bool writeInstallResult(const QString &text, int holdMs)
{
    const QByteArray payload = encode(text);
    QSharedMemory segment(key);
    if (!segment.create(payload.size(), QSharedMemory::ReadWrite))
        return false;
    segment.lock();
    std::memcpy(segment.data(), payload.constData(), size_t(qMin<qsizetype>(segment.size(), payload.size())));
    segment.unlock();
    platform::pauseThread(holdMs);
    segment.detach();
    return true;
}

QString readInstallResult()
{
    QSharedMemory segment(key);
    if (!segment.attach(QSharedMemory::ReadWrite))
        return {};
    segment.lock();
    const QByteArray bytes(static_cast<const char *>(segment.constData()), segment.size());
    segment.unlock();
    segment.detach();
    return decode(bytes);
}

} // namespace resultchannel
