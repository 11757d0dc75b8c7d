#include "useraccount_p.h"

#include <windows.h>

#include <sddl.h>

#include <memory>

namespace zev::native {
namespace {

std::wstring &kept()
{
    static std::wstring account;
    return account;
}

// The profile folder Windows records for an account, from the machine's
// profile list (administrators' keys); empty when there is none.
std::wstring profileOf(const std::wstring &sid)
{
    const std::wstring key =
        L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
    wchar_t path[MAX_PATH * 4] = {};
    DWORD size = sizeof path;
    // Asked for as REG_SZ, a REG_EXPAND_SZ value comes back expanded.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ, nullptr,
                       path, &size) != ERROR_SUCCESS)
        return {};
    return path;
}

} // namespace

InvokingUser invokingUser()
{
    InvokingUser user;
    const std::wstring requester = kept();
    // Elevation stays within the account unless an administrator answered
    // the prompt for another user; the account itself is not switched
    // (the staging is read through handles that refuse reparse points).
    if (!requester.empty() && requester != ownAccountName())
        user.home = profileOf(requester);
    return user;
}

bool setRequestingAccount(const std::wstring &name)
{
    kept().clear();
    // A user account's SID, in the one form ConvertSidToStringSid gives back.
    if (name.rfind(L"S-1-5-21-", 0) != 0)
        return false;
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(name.c_str(), &sid))
        return false;
    wchar_t *text = nullptr;
    const bool canonical =
        ::IsValidSid(sid) && ::ConvertSidToStringSidW(sid, &text) && name == text;
    if (text)
        ::LocalFree(text);
    ::LocalFree(sid);
    if (canonical)
        kept() = name;
    return canonical;
}

std::wstring requestingAccount()
{
    return kept();
}

std::wstring ownAccountName()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size ? size : 1]);
    std::wstring name;
    wchar_t *text = nullptr;
    if (size && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.get())->User.Sid, &text)) {
        name = text;
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return name;
}

} // namespace zev::native
