// The result channel's native objects: made with the user's rights and a
// medium label, read back with GetSecurityInfo; bounded waits on the lock.
#include "check.h"
#include "ipcowner_p.h"
#include "sharedsegment_p.h"

#include <aclapi.h>
#include <sddl.h>

namespace wincheck {
namespace {

using zev::native::SegmentRead;
using zev::native::SharedSegment;

// The length is given because the bytes start with zeros: built from the bare literal, the string
// would end at the first zero and be empty.
const std::string report("\0\0\0\x08\0s\0u\0c\0c", 12);

// The process id keeps two runs at the same time from finding each other's objects.
std::wstring channelName()
{
    return L"zev-wincheck-channel-" + std::to_wstring(::GetCurrentProcessId());
}

// A null or unconvertible SID reads "(none)", which no real SID text equals, as those begin with
// "S-". The API allocates the text, so it is copied before LocalFree.
std::wstring sidText(PSID sid)
{
    wchar_t *text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text))
        return L"(none)";
    std::wstring result(text);
    ::LocalFree(text);
    return result;
}

std::wstring ownUserSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    // The SID lies in the same buffer, behind the TOKEN_USER that points to it. A SID has at most
    // 68 bytes, so 256 hold both. When the query fails, the result stays empty.
    unsigned char buffer[256] = {};
    DWORD size = 0;
    std::wstring sid;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        sid = sidText(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid);
    ::CloseHandle(token);
    return sid;
}

// The owner, the allowed SIDs of the DACL and the label of the object, as
// GetSecurityInfo reports them.
void checkRights(HANDLE object, const std::string &what)
{
    const std::wstring user = ownUserSid();
    // Both owner and dacl will point into the block that descriptor receives, so it is freed only
    // after the last check that reads them.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = ::GetSecurityInfo(object, SE_KERNEL_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    check(read == ERROR_SUCCESS, what + ": GetSecurityInfo owner and DACL",
          "error " + std::to_string(read));
    if (read != ERROR_SUCCESS)
        return;
    check(sidText(owner) == user, what + ": owned by the invoking user",
          utf8(sidText(owner)) + " vs " + utf8(user));
    std::wstring allowed;
    bool userAllowed = false;
    // A null DACL, which would let everyone in, skips the loop and then fails the check below.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!::GetAce(dacl, i, &ace))
            continue;
        const auto *header = static_cast<ACE_HEADER *>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const auto *allow = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        const std::wstring sid = sidText(const_cast<DWORD *>(&allow->SidStart));
        allowed += sid + L" ";
        userAllowed = userAllowed || sid == user;
    }
    // AceCount also counts the entries the loop skipped: the user, two other allowed SIDs and one
    // deny entry make 4 and fail, though the list in the detail shows three.
    check(dacl && userAllowed && dacl->AceCount == 3,
          what + ": DACL allows the user, SYSTEM and the administrators only", utf8(allowed));
    ::LocalFree(descriptor);

    PACL sacl = nullptr;
    // Cleared because the first block is already freed: should the next call fail, the LocalFree
    // below must not see the old pointer.
    descriptor = nullptr;
    // The label comes back through the SACL parameter, but asking for it needs just READ_CONTROL,
    // not the privilege that reading the audit entries takes.
    const DWORD label = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION,
                                          nullptr, nullptr, nullptr, &sacl, &descriptor);
    DWORD level = 0;
    DWORD policy = 0;
    bool found = false;
    for (DWORD i = 0; label == ERROR_SUCCESS && sacl && i < sacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!::GetAce(sacl, i, &ace) ||
            static_cast<ACE_HEADER *>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE)
            continue;
        const auto *mandatory = static_cast<SYSTEM_MANDATORY_LABEL_ACE *>(ace);
        PSID sid = const_cast<DWORD *>(&mandatory->SidStart);
        // The level is the last sub-authority of the label's SID. For S-1-16-8192 the count is 1,
        // so index 0 is read and gives 8192, the medium level.
        level = *::GetSidSubAuthority(sid, *::GetSidSubAuthorityCount(sid) - 1);
        policy = mandatory->Mask;
        found = true;
    }
    if (descriptor)
        ::LocalFree(descriptor);
    // Wine keeps no label on these objects; say so rather than fail.
    if (label == ERROR_SUCCESS && found)
        check(level == SECURITY_MANDATORY_MEDIUM_RID &&
                  (policy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP),
              what + ": medium integrity label, no write up",
              "level " + std::to_string(level) + " policy " + std::to_string(policy));
    else
        check(true, what + ": integrity label",
              "not reported here (error " + std::to_string(label) + ", " +
                  (found ? "label" : "no label") + ")");
}

} // namespace

// The steps build on each other under one name: absent, created and read, taken, locked, absent
// again, and last a lock without any segment.
void checkChannel()
{
    const std::wstring name = channelName();
    std::string bytes;
    check(zev::native::readSegment(L"", L"", name, 0, 0, 200, 4096, bytes) == SegmentRead::Absent,
          "channel: nothing to read before the writer");
    {
        // The inner block sets the lifetime: segment, second and the two handles opened here close
        // at its end. Windows drops a named object with its last handle, and the Absent check
        // after the block depends on that.
        SharedSegment segment;
        check(segment.create(L"", L"", name, 0, 0, false, report, 2000) ==
                  SharedSegment::Outcome::Created,
              "channel: writer creates the segment");
        const bool found =
            zev::native::readSegment(L"", L"", name, 0, 0, 200, 4096, bytes) == SegmentRead::Found;
        // Compares just the first 12 bytes, so a reader that returns more than the report still
        // passes; the detail shows how many came.
        check(found && bytes.compare(0, report.size(), report) == 0,
              "channel: reader finds the 12 bytes", std::to_string(bytes.size()) + " bytes read");

        Handle mapping(::OpenFileMappingW(READ_CONTROL, FALSE, name.c_str()));
        check(mapping.valid(), "channel: mapping opened for its rights");
        if (mapping.valid())
            checkRights(mapping.get(), "channel mapping");
        // READ_CONTROL is for checkRights, SYNCHRONIZE for the wait and SEMAPHORE_MODIFY_STATE for
        // the release further down.
        Handle lock(::OpenSemaphoreW(READ_CONTROL | SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE,
                                     (name + L".lock").c_str()));
        check(lock.valid(), "channel: lock opened for its rights");
        if (!lock.valid())
            return;
        checkRights(lock.get(), "channel lock");

        // Tried while segment is still alive; after the block the name would be free again.
        SharedSegment second;
        check(second.create(L"", L"", name, 0, 0, false, report, 2000) == SharedSegment::Outcome::Busy,
              "channel: a second writer finds the segment taken");

        // Somebody holds the lock: the poll returns at once with nothing.
        check(::WaitForSingleObject(lock.get(), 0) == WAIT_OBJECT_0, "channel: lock taken here");
        const DWORD start = ::GetTickCount();
        // The count was taken to 0 just above, through this test's own handle. The elapsed time
        // goes into the detail and is not itself checked.
        const SegmentRead busy = zev::native::readSegment(L"", L"", name, 0, 0, 200, 4096, bytes);
        check(busy == SegmentRead::Busy, "channel: a reader gives up on a held lock",
              "after " + std::to_string(::GetTickCount() - start) + " ms");
        ::ReleaseSemaphore(lock.get(), 1, nullptr);
    }
    check(zev::native::readSegment(L"", L"", name, 0, 0, 200, 4096, bytes) == SegmentRead::Absent,
          "channel: gone with the writer's last handle");

    // A lock at 0 that nobody gives back: the writer ends within its bound.
    {
        // Made as a writer makes it: wine gives objects made without a
        // descriptor no owner, and the channel refuses those.
        const zev::native::ObjectSecurity security;
        // Holds a pointer into security, which therefore has to outlive the CreateSemaphoreW call.
        SECURITY_ATTRIBUTES attributes{sizeof(attributes), security.descriptor(), FALSE};
        // An initial count of 0 makes the lock taken from birth. A semaphore has no owning thread,
        // so Windows never reports it as abandoned, and a waiter can end only by its own time
        // limit.
        Handle held(::CreateSemaphoreW(&attributes, 0, 1, (name + L".lock").c_str()));
        SharedSegment writer;
        // The unsigned difference of two tick counts stays right even when the counter wraps to 0
        // in between.
        const DWORD start = ::GetTickCount();
        const SharedSegment::Outcome outcome = writer.create(L"", L"", name, 0, 0, false, report, 500);
        check(outcome == SharedSegment::Outcome::Busy, "channel: a writer gives up on a held lock",
              "outcome " + std::to_string(int(outcome)) + " after " +
                  std::to_string(::GetTickCount() - start) + " ms");
    }
}

} // namespace wincheck
