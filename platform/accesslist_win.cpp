/*
 * Decides from the owner and access list of a file or folder whether an account outside the
 * administration could change it. The owner is checked first, then the entries in order, up to the
 * first grant that counts against it. What cannot be read, or is of an unexpected kind, gives
 * false, and the reason goes to the caller as text.
 */
#include "accesslist_p.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace zev::native {
namespace {

// On a folder the bits for writing and appending data mean adding files and subfolders.
// removingRights leaves them out, so a folder where anyone may add a subfolder fails the full
// check but can pass with onlyRemoval.
constexpr ACCESS_MASK changingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                       FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                       WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK removingRights =
    DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

std::wstring sidText(PSID sid)
{
    // An SID that cannot be turned into text becomes "(none)", which matches nothing in
    // isAdministration and so counts as someone else's.
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text))
        return L"(none)";
    std::wstring result = text;
    ::LocalFree(text);
    return result;
}

// The administrators, SYSTEM and the service that owns Windows' own files.
bool isAdministration(PSID sid)
{
    if (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        ::IsWellKnownSid(sid, WinLocalSystemSid))
        return true;
    return sidText(sid) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

bool isDenyEntry(BYTE type)
{
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
           type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

} // namespace

bool onlyAdministratorsMayChange(void *handle, std::wstring &why, bool onlyRemoval)
{
    const ACCESS_MASK weighed = onlyRemoval ? removingRights : changingRights;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The owner and the list point into the descriptor, so it is freed only after the last entry
    // and the last sidText.
    const DWORD code = ::GetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) {
        why = L"access list unreadable (error " + std::to_wstring(code) + L")";
        return false;
    }
    bool only = true;
    // An owner may rewrite the access list whatever its entries say, so a foreign one settles the
    // answer.
    if (!owner || !isAdministration(owner)) {
        why = L"owner " + sidText(owner);
        only = false;
    } else if (!dacl) {
        why = L"no access list: everyone may do everything";
        only = false;
    }
    // The flag is tested before the list is touched, since a missing list has already cleared it.
    // A list with no entries grants nobody anything and passes.
    for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void **>(&header))) {
            why = L"access entry unreadable";
            only = false;
        } else if (isDenyEntry(header->AceType) ||
                   (onlyRemoval && (header->AceFlags & INHERIT_ONLY_ACE))) {
            // Entries only what is made inside inherits do not decide who
            // may remove what is there now.
            continue;
        } else if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            // Object and callback grants have no place on files: not weighed,
            // so not trusted.
            why = L"access entry of type " + std::to_wstring(header->AceType);
            only = false;
        } else {
            auto *entry = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
            PSID sid = &entry->SidStart;
            // CREATOR OWNER only hands rights to whoever makes an entry
            // inside, which the other entries decide.
            if ((entry->Mask & weighed) && !isAdministration(sid) &&
                !::IsWellKnownSid(sid, WinCreatorOwnerSid)) {
                why = (onlyRemoval ? L"delete access for " : L"write access for ") + sidText(sid);
                only = false;
            }
        }
    }
    ::LocalFree(descriptor);
    return only;
}

} // namespace zev::native
