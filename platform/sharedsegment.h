#pragma once

#include "ipcowner.h"

#include <QByteArray>
#include <QString>

namespace platform {

// A short text that one process leaves for others in a named shared-memory
// segment, locked by a semaphore of its own. Every wait for that lock is
// bounded; the objects belong to the account of `place` and nobody else.
enum class SegmentOutcome {
    Done,    // written and held; or, reading, found and read
    Absent,  // reading: nothing there, or a leftover from before `notBefore`
    Busy,    // another segment with the name exists, or its lock stayed taken
    Refused, // something there (folder, key file, segment, lock) is not the account's
    Failed,
};

// Creates the segment `name` holding exactly `payload`, keeps it `holdMs`,
// removes it. Returns without holding when it cannot create it.
SegmentOutcome holdSharedBytes(const IpcPlace &place, const QString &name,
                               const QByteArray &payload, int holdMs, int lockWaitMs);

// The first `maxBytes` of the segment `name`; empty unless the outcome is Done.
// `notBefore`: seconds since the epoch; a segment made earlier is a leftover.
QByteArray readSharedBytes(const IpcPlace &place, const QString &name, qint64 notBefore,
                           int lockWaitMs, int maxBytes, SegmentOutcome *outcome = nullptr);

} // namespace platform
