/*
 * Carries one text between processes as a serialised QString in a shared-memory segment. The
 * writer encodes and holds it, the reader fetches and decodes it, and both derive the segment's
 * name from the place, so they must use the same channel.
 */
#include "resultchannel.h"

#include "places.h"
#include "sharedsegment.h"

#include <QBuffer>
#include <QDataStream>

namespace resultchannel {
namespace {

// One text is at most this long; the reader decodes from the start and
// ignores what follows.
constexpr int readLimit = 64 * 1024;

// Without a channel the name is the bare key; channel "abc" gives the key followed by "-abc".
QString channelName(const platform::IpcPlace &place)
{
    return place.channel.isEmpty() ? key : key + QLatin1Char('-') + place.channel;
}

} // namespace

platform::IpcPlace walletPlace(const QString &walletDir, platform::IpcPlace place)
{
    place.channel = places::toolPlaceName(walletDir);
    return place;
}

QByteArray encode(const QString &text)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream stream(&buffer);
    // "ok" becomes 8 bytes: a 4-byte length of 4, then two UTF-16 units.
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
    // Empty or cut-off bytes end here, so a partial text is never returned.
    if (stream.status() != QDataStream::Ok)
        return {};
    return text;
}

bool writeInstallResult(const QString &text, int holdMs, const platform::IpcPlace &place)
{
    return platform::holdSharedBytes(place, channelName(place), encode(text), holdMs,
                                     writerLockWaitMilliseconds) == platform::SegmentOutcome::Done;
}

QString readInstallResult(qint64 notBefore, const platform::IpcPlace &place, bool *taken)
{
    platform::SegmentOutcome outcome = platform::SegmentOutcome::Absent;
    const QString text = decode(platform::readSharedBytes(place, channelName(place), notBefore,
                                                          readerLockWaitMilliseconds, readLimit,
                                                          &outcome));
    // Only Refused sets `taken`; with any other outcome it becomes false.
    if (taken)
        *taken = outcome == platform::SegmentOutcome::Refused;
    return text;
}

} // namespace resultchannel
