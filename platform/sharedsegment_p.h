#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zev::native {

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

    // Creates the segment `name` with exactly `payload`. POSIX: a writer
    // running as root names it in `rootFolder` (made when missing, root's
    // and closed to others), any other in `folder`, which must belong to
    // `uid`; with `handOver` the segment goes to `uid`/`gid` (mode 0600). A
    // report left by a killed writer of the same account is removed first.
    Outcome create(const std::wstring &folder, const std::wstring &rootFolder,
                   const std::wstring &name, unsigned uid, unsigned gid, bool handOver,
                   const std::string &payload, int lockWaitMs);
    // Removes the report: its ticket (or lock), then the segment.
    void release();

private:
    std::intptr_t segment_ = -1;
    std::intptr_t lock_ = -1;
    bool ownsLock_ = false; // made by this writer, so removed by it
    void *view_ = nullptr;
    std::intptr_t folder_ = -1; // where the ticket lies
    std::string ticket_;        // its name; empty when there is none of ours
    long long ticketCtime_ = 0;
};

enum class SegmentRead {
    Found,
    Absent,  // no segment, or one older than the reader's run
    Refused, // not made by root or the account, writable by another one, or
             // its folder or ticket is another account's
    Busy,    // its lock stayed taken (Windows)
};

// Copies at most `maxBytes` from the start of the segment `name` of account
// `uid` into `bytes`: root's report (through `rootFolder`) first, then the
// account's own (through `folder`). Only a segment created by root, by `uid`
// or by this process's account, and writable by no other, is read; with
// `notBefore` (seconds since the epoch) not zero, only one made or handed
// over at or after that time.
SegmentRead readSegment(const std::wstring &folder, const std::wstring &rootFolder,
                        const std::wstring &name, unsigned uid, long long notBefore,
                        int lockWaitMs, std::size_t maxBytes, std::string &bytes);

} // namespace zev::native
