/*
 * Shares a report through a named file mapping backed by the page file, with a semaphore named
 * after it as its lock. create makes the lock, then the segment, copies the payload under the lock
 * and frees the lock again, while the open handles keep both objects alive until release.
 * readSegment opens the same names, checks who owns each object before using it, and copies under
 * the lock when there is one. The folder, account and age arguments go unused here.
 */
#include "ipcowner_p.h"
#include "sharedsegment_p.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace zev::native {
namespace {

// The lock's name beside the segment's, in the same (session) namespace.
std::wstring lockName(const std::wstring &name)
{
    return name + L".lock";
}

HANDLE handleOf(std::intptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

// A negative wait becomes 0, one try without waiting; cast unchanged, -1 would be INFINITE. A
// timeout counts as not taken.
bool takeLock(HANDLE lock, int waitMs)
{
    return ::WaitForSingleObject(lock, DWORD(std::max(waitMs, 0))) == WAIT_OBJECT_0;
}

} // namespace

SharedSegment::~SharedSegment()
{
    release();
}

// Both objects get the user's rights and a medium label as they are made:
// the unelevated updater could open neither otherwise. They go when the last
// handle closes, also when the writer is killed, so nothing is left over.
SharedSegment::Outcome SharedSegment::create(const std::wstring &, const std::wstring &,
                                             const std::wstring &name,
                                             unsigned, unsigned, bool, const std::string &payload,
                                             int lockWaitMs)
{
    release();
    // What the reader opens each with (readSegment).
    const ObjectSecurity lockSecurity(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE | READ_CONTROL);
    const ObjectSecurity segmentSecurity(FILE_MAP_READ | READ_CONTROL);
    if (!lockSecurity.descriptor() || !segmentSecurity.descriptor())
        return Outcome::Failed;
    SECURITY_ATTRIBUTES lockAttributes{sizeof(lockAttributes), lockSecurity.descriptor(), FALSE};
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), segmentSecurity.descriptor(), FALSE};

    // Count 1 of 1 means free from the start. When the name exists, the call opens that semaphore
    // and leaves its count alone.
    HANDLE lock = ::CreateSemaphoreW(&lockAttributes, 1, 1, lockName(name).c_str());
    if (!lock)
        return ::GetLastError() == ERROR_ACCESS_DENIED ? Outcome::Refused : Outcome::Failed;
    lock_ = reinterpret_cast<std::intptr_t>(lock);
    // An existing semaphore is shared, not rejected, once its owner passes: a reader may still
    // have it open from an earlier report.
    if (::GetLastError() == ERROR_ALREADY_EXISTS && !ownedByUserOrSystem(lock)) {
        release();
        return Outcome::Refused;
    }

    // A page-file mapping of size 0 cannot be made, so an empty payload still gets 1 byte.
    const DWORD size = DWORD(std::max<size_t>(payload.size(), 1));
    HANDLE segment = ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                          size, name.c_str());
    if (!segment) {
        // Saved before release, whose CloseHandle calls may overwrite the last error.
        const DWORD error = ::GetLastError();
        release();
        return error == ERROR_ACCESS_DENIED ? Outcome::Busy : Outcome::Failed;
    }
    segment_ = reinterpret_cast<std::intptr_t>(segment);
    // An existing name yields a handle to the other writer's segment; closing it leaves that
    // segment and its content untouched.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        release();
        return Outcome::Busy;
    }
    view_ = ::MapViewOfFile(segment, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view_) {
        release();
        return Outcome::Failed;
    }
    if (!takeLock(lock, lockWaitMs)) {
        release();
        return Outcome::Busy;
    }
    std::memcpy(view_, payload.data(), payload.size());
    ::ReleaseSemaphore(lock, 1, nullptr);
    return Outcome::Created;
}

// Each field is reset once its handle is closed, so a second call, as from the destructor after a
// failed create, does nothing.
void SharedSegment::release()
{
    if (view_)
        ::UnmapViewOfFile(view_);
    view_ = nullptr;
    if (segment_ != -1)
        ::CloseHandle(handleOf(segment_));
    segment_ = -1;
    if (lock_ != -1)
        ::CloseHandle(handleOf(lock_));
    lock_ = -1;
}

SegmentRead readSegment(const std::wstring &, const std::wstring &, const std::wstring &name,
                        unsigned, long long,
                        int lockWaitMs, std::size_t maxBytes, std::string &bytes)
{
    bytes.clear();
    HANDLE segment = ::OpenFileMappingW(FILE_MAP_READ | READ_CONTROL, FALSE, name.c_str());
    if (!segment)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND ? SegmentRead::Absent
                                                        : SegmentRead::Refused;
    SegmentRead outcome = SegmentRead::Found;
    const void *view = nullptr;
    if (!ownedByUserOrSystem(segment))
        outcome = SegmentRead::Refused;
    else if (!(view = ::MapViewOfFile(segment, FILE_MAP_READ, 0, 0, 0)))
        outcome = SegmentRead::Refused;

    if (outcome == SegmentRead::Found) {
        // Without its lock the writer is gone and the content is whole.
        HANDLE lock = ::OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE | READ_CONTROL, FALSE,
                                       lockName(name).c_str());
        if (lock && !ownedByUserOrSystem(lock))
            outcome = SegmentRead::Refused;
        else if (lock && !takeLock(lock, lockWaitMs))
            outcome = SegmentRead::Busy;
        else {
            // RegionSize counts whole pages, not payload bytes: with 4096-byte pages, a 10-byte
            // payload read with maxBytes 100 gives 100 bytes, the last 90 zero.
            MEMORY_BASIC_INFORMATION info{};
            const size_t size = ::VirtualQuery(view, &info, sizeof(info)) ? info.RegionSize : 0;
            bytes.assign(static_cast<const char *>(view), std::min(size, maxBytes));
            if (lock)
                ::ReleaseSemaphore(lock, 1, nullptr);
        }
        if (lock)
            ::CloseHandle(lock);
    }
    if (view)
        ::UnmapViewOfFile(view);
    ::CloseHandle(segment);
    return outcome;
}

} // namespace zev::native
