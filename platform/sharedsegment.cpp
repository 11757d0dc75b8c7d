/*
 * Bridges the Qt-facing calls to the native segment code: arguments go from QString and QByteArray
 * to standard strings, and native results come back as SegmentOutcome through the two mapped
 * overloads. Writing blocks the calling thread for the hold time, because the segment lives as
 * long as a local object; reading is a single native call with no hold.
 */
#include "sharedsegment.h"
#include "pause.h"
#include "sharedsegment_p.h"

namespace platform {
namespace {

SegmentOutcome mapped(zev::native::SharedSegment::Outcome outcome)
{
    using Native = zev::native::SharedSegment::Outcome;
    switch (outcome) {
    case Native::Created:
        return SegmentOutcome::Done;
    case Native::Busy:
        return SegmentOutcome::Busy;
    case Native::Refused:
        return SegmentOutcome::Refused;
    case Native::Failed:
        break;
    }
    // Failed leaves the switch by break, so a value outside the enum also ends as Failed instead
    // of running off the end.
    return SegmentOutcome::Failed;
}

SegmentOutcome mapped(zev::native::SegmentRead outcome)
{
    using Native = zev::native::SegmentRead;
    switch (outcome) {
    case Native::Found:
        return SegmentOutcome::Done;
    case Native::Absent:
        return SegmentOutcome::Absent;
    case Native::Busy:
        return SegmentOutcome::Busy;
    case Native::Refused:
        break;
    }
    return SegmentOutcome::Refused;
}

} // namespace

SegmentOutcome holdSharedBytes(const IpcPlace &place, const QString &name,
                               const QByteArray &payload, int holdMs, int lockWaitMs)
{
    zev::native::SharedSegment segment;
    const SegmentOutcome outcome = mapped(segment.create(
        place.folder.toStdWString(), place.rootFolder.toStdWString(), name.toStdWString(),
        place.uid, place.gid, place.handOver,
        std::string(payload.constData(), size_t(payload.size())), lockWaitMs));
    // The local segment is removed by its destructor on return, so this pause is the time others
    // have to read it.
    if (outcome == SegmentOutcome::Done)
        pauseThread(holdMs);
    return outcome;
}

QByteArray readSharedBytes(const IpcPlace &place, const QString &name, qint64 notBefore,
                           int lockWaitMs, int maxBytes, SegmentOutcome *outcome)
{
    std::string bytes;
    // A negative maxBytes becomes 0: cast straight to size_t, -1 would be the largest size and
    // lift the limit.
    const SegmentOutcome result =
        mapped(zev::native::readSegment(place.folder.toStdWString(), place.rootFolder.toStdWString(),
                                        name.toStdWString(), place.uid, notBefore, lockWaitMs,
                                        size_t(qMax(maxBytes, 0)), bytes));
    if (outcome)
        *outcome = result;
    if (result != SegmentOutcome::Done)
        return {};
    return QByteArray(bytes.data(), int(bytes.size()));
}

} // namespace platform
