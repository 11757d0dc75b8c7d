#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zev::native {

// System V project ids that turn a channel's key file into the keys of its
// segment and of the semaphore that locks it.
constexpr int segmentProjectId = 'Q';
constexpr int lockProjectId = 'S';

// A short text in a named shared-memory segment, locked by a semaphore of its
// own. No operation waits for the lock longer than the bound it is given: a
// process that holds the lock and never lets go costs the others that bound.
class SharedSegment
{
public:
    enum class Outcome {
        Created,
        Busy,    // another segment with the name exists, or the lock stayed taken
        Refused, // the folder, key file or an object found there is not the account's
        Failed,
    };

    SharedSegment() = default;
    ~SharedSegment();
    SharedSegment(const SharedSegment &) = delete;
    SharedSegment &operator=(const SharedSegment &) = delete;

    // Creates the segment `name` with exactly `payload`, copied in under the
    // lock. The key file lives in `folder`, which must belong to `uid`; with
    // `handOver` the objects go to `uid`/`gid` (mode 0600) once filled. A
    // segment of the account that nobody holds (its writer was killed) is
    // removed first.
    Outcome create(const std::wstring &folder, const std::wstring &name, unsigned uid, unsigned gid,
                   bool handOver, const std::string &payload, int lockWaitMs);
    // Detaches and removes the segment and its lock.
    void release();

private:
    std::intptr_t segment_ = -1;
    std::intptr_t lock_ = -1;
    bool ownsLock_ = false; // made by this writer, so removed by it
    void *view_ = nullptr;
};

enum class SegmentRead {
    Found,
    Absent,  // no segment, or one older than the reader's run
    Refused, // not made by root or the account, or writable by another one
    Busy,    // its lock stayed taken
};

// Copies at most `maxBytes` from the start of the segment `name` of account
// `uid` into `bytes`. Only a segment created by root, by `uid` or by this
// process's account, and writable by no other, is read; with `notBefore`
// (seconds since the epoch) not zero, only one made or handed over at or
// after that time.
SegmentRead readSegment(const std::wstring &folder, const std::wstring &name, unsigned uid,
                        long long notBefore, int lockWaitMs, std::size_t maxBytes,
                        std::string &bytes);

} // namespace zev::native
