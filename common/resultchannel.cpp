#include "resultchannel.h"

#include "ipcowner.h"
#include "pause.h"

#include <QBuffer>
#include <QDataStream>
#include <QSharedMemory>

#include <cstring>

namespace resultchannel {
namespace {

// A writer killed during its hold leaves its segment behind with nobody
// attached, and System V keeps it, so every later create would fail. The last
// process to detach removes a segment: attaching and detaching clears an
// abandoned one and leaves alone one that some process still holds.
bool clearAbandonedSegment()
{
    QSharedMemory abandoned(key);
    if (!abandoned.attach(QSharedMemory::ReadOnly))
        return false;
    return abandoned.detach();
}

} // namespace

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
    const platform::IpcKeyFolderPin pin;
    QSharedMemory segment(key);
    bool created = segment.create(payload.size(), QSharedMemory::ReadWrite);
    if (!created && segment.error() == QSharedMemory::AlreadyExists && clearAbandonedSegment())
        created = segment.create(payload.size(), QSharedMemory::ReadWrite);
    if (!created)
        return false;
    // Made by an elevated process: the waiting updater could not open it otherwise.
    if (!platform::handToInvokingUser(segment)) {
        segment.detach();
        return false;
    }
    segment.lock();
    std::memcpy(segment.data(), payload.constData(),
                size_t(qMin<qsizetype>(segment.size(), payload.size())));
    segment.unlock();
    platform::pauseThread(holdMs);
    segment.detach();
    return true;
}

QString readInstallResult()
{
    const platform::IpcKeyFolderPin pin;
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
