#include "resultchannel.h"

#include "sharedsegment.h"

#include <QBuffer>
#include <QDataStream>

namespace resultchannel {
namespace {

// One text is at most this long; the reader decodes from the start and
// ignores what follows.
constexpr int readLimit = 64 * 1024;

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

bool writeInstallResult(const QString &text, int holdMs, const platform::IpcPlace &place)
{
    return platform::holdSharedBytes(place, key, encode(text), holdMs,
                                     writerLockWaitMilliseconds) == platform::SegmentOutcome::Done;
}

QString readInstallResult(qint64 notBefore, const platform::IpcPlace &place, bool *taken)
{
    platform::SegmentOutcome outcome = platform::SegmentOutcome::Absent;
    const QString text = decode(platform::readSharedBytes(place, key, notBefore,
                                                          readerLockWaitMilliseconds, readLimit,
                                                          &outcome));
    if (taken)
        *taken = outcome == platform::SegmentOutcome::Refused;
    return text;
}

} // namespace resultchannel
