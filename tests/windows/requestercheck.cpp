// An administrator elevating the tool over a standard user's shoulder: the
// updater names its user by SID, the tool takes only a user account's SID in
// its one written form, finds the staging in that user's profile (the
// machine's profile list) and grants that user what reading the channel
// takes.
#include "check.h"
#include "sharedsegment_p.h"
#include "useraccount_p.h"

#include <aclapi.h>
#include <sddl.h>

namespace wincheck {
namespace {

// A well-formed user SID that needs no real account behind it: the checks below use it as text, as
// a profile list key and in access lists. Several refused rows are small changes to it.
const wchar_t *const otherUser = L"S-1-5-21-111-222-333-1001";

// Returns an empty string when the conversion fails, which matches neither of the SIDs compared
// below. The system allocates the text, so it is copied before being freed.
std::wstring sidText(PSID sid)
{
    wchar_t *text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return {};
    std::wstring result(text);
    ::LocalFree(text);
    return result;
}

// The owner and the rights the object's list gives `sid`.
bool rightsOf(HANDLE object, const std::wstring &sid, std::wstring &owner, ACCESS_MASK &rights)
{
    PSID ownerSid = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The handle must carry READ_CONTROL. The owner and the list returned point into the
    // descriptor, so both are used before it is freed.
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &ownerSid,
                          nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    owner = sidText(ownerSid);
    rights = 0;
    // With no list at all the rights stay 0, although Windows lets everyone in then; the exact
    // comparison in the caller fails in that case.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        // Only allowing entries count, and several for one SID are combined. The SID is stored
        // inside the entry, beginning at SidStart.
        if (::GetAce(dacl, i, &ace) &&
            static_cast<ACE_HEADER *>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            sidText(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart) == sid)
            rights |= static_cast<ACCESS_ALLOWED_ACE *>(ace)->Mask;
    }
    ::LocalFree(descriptor);
    return true;
}

} // namespace

// Names an account through setRequestingAccount, then looks at what invokingUser and a newly
// created segment make of it. It writes under HKEY_LOCAL_MACHINE, so it needs the rights to do
// that.
void checkRequester(const std::wstring &workDir)
{
    const std::wstring own = zev::native::ownAccountName();
    // The row with the NUL passes a length of 3; without it the appended text would end at once
    // and the row would repeat the accepted SID.
    const struct
    {
        std::wstring name;
        bool taken;
        const char *what;
    } rows[] = {
        {own, true, "this process's own SID"},
        {otherUser, true, "another user's SID"},
        {L"S-1-5-32-544", false, "the administrators' group"},
        {L"S-1-5-18", false, "SYSTEM"},
        {L"s-1-5-21-111-222-333-1001", false, "another spelling"},
        {L"S-1-5-21-0111-222-333-1001", false, "a leading zero"},
        {std::wstring(otherUser) + L" ", false, "a trailing blank"},
        {std::wstring(otherUser) + std::wstring(L"\0-5", 3), false, "a NUL and more"},
        {L"", false, "nothing"},
        {L"Administrator", false, "an account name"},
    };
    for (const auto &row : rows)
        check(zev::native::setRequestingAccount(row.name) == row.taken,
              std::string("requester: ") + row.what + (row.taken ? " is taken" : " is refused"),
              shown(row.name));

    // Staging in the requesting user's profile, as the machine records it.
    const std::wstring profile = workDir + L"\\profile of another user";
    ::CreateDirectoryW(profile.c_str(), nullptr);
    const std::wstring key =
        std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + otherUser;
    HKEY opened = nullptr;
    // Cuts off the drive letter and colon, so C:\w becomes %SystemDrive%\w. The home matches only
    // if the reader expands the variable and the work directory is on the system drive.
    const std::wstring expandable = L"%SystemDrive%" + profile.substr(2);
    // The size is in bytes and includes the closing NUL: 10 characters are stored as 22 bytes.
    const bool written =
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          &opened, nullptr) == ERROR_SUCCESS &&
        ::RegSetValueExW(opened, L"ProfileImagePath", 0, REG_EXPAND_SZ,
                         reinterpret_cast<const BYTE *>(expandable.c_str()),
                         DWORD((expandable.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    // The key can be open even though setting the value failed, so this doesn't depend on the
    // result above.
    if (opened)
        ::RegCloseKey(opened);
    zev::native::setRequestingAccount(otherUser);
    const std::wstring home = zev::native::invokingUser().home;
    // Letter case is ignored because Windows paths may differ in it, for instance in the drive
    // letter.
    check(written && _wcsicmp(home.c_str(), profile.c_str()) == 0,
          "requester: home is the profile the machine records for that user", utf8(home));
    zev::native::setRequestingAccount(own);
    check(zev::native::invokingUser().home.empty(),
          "requester: the process's own account keeps its own home");

    // The channel's objects: the administrators own them, the user may read.
    zev::native::setRequestingAccount(otherUser);
    // The process id keeps two runs in one session from meeting in the same objects.
    const std::wstring name =
        L"Local\\zevwincheck-requester-" + std::to_wstring(::GetCurrentProcessId());
    zev::native::SharedSegment segment;
    const bool made = segment.create(L"", L"", name, 0, 0, false, "succ", 2000) ==
                      zev::native::SharedSegment::Outcome::Created;
    // READ_CONTROL is enough to read the owner and the list. The segment stays in scope meanwhile,
    // since a named object disappears with its last handle.
    Handle mapping(::OpenFileMappingW(READ_CONTROL, FALSE, name.c_str()));
    Handle lock(::OpenSemaphoreW(READ_CONTROL, FALSE, (name + L".lock").c_str()));
    std::wstring mappingOwner, lockOwner;
    ACCESS_MASK mappingRights = 0, lockRights = 0;
    // The rights must match exactly, so one too many fails as well as one too few. The failure
    // text shows them in decimal: 131076 is expected for the mapping and 1179650 for the lock.
    const bool granted = made && rightsOf(mapping.get(), otherUser, mappingOwner, mappingRights) &&
                         rightsOf(lock.get(), otherUser, lockOwner, lockRights) &&
                         mappingOwner == L"S-1-5-32-544" && lockOwner == L"S-1-5-32-544" &&
                         mappingRights == (FILE_MAP_READ | READ_CONTROL) &&
                         lockRights == (SYNCHRONIZE | SEMAPHORE_MODIFY_STATE | READ_CONTROL);
    check(granted,
          "requester: the channel is the administrators', the user may read it and take its lock",
          utf8(mappingOwner) + " " + std::to_string(mappingRights) + " / " + utf8(lockOwner) + " " +
              std::to_string(lockRights));
    // The named account stays in effect between calls, and main runs further checks in this
    // process. The profile entry is machine-wide and would outlast the run.
    zev::native::setRequestingAccount(L"");
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

} // namespace wincheck
