#include "ipcowner_p.h"

#include <windows.h>

#include <aclapi.h>
#include <memory>
#include <sddl.h>

namespace zev::native {
namespace {

// The user SID of this process's token, in SDDL form; empty on failure.
std::wstring tokenUserSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size ? size : 1]);
    std::wstring text;
    if (size && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
        wchar_t *sid = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.get())->User.Sid,
                                     &sid)) {
            text = sid;
            ::LocalFree(sid);
        }
    }
    ::CloseHandle(token);
    return text;
}

} // namespace

// Windows elevates within the user's own account and names these objects
// without files; their rights come with each object (ObjectSecurity).
void channelAccount(unsigned &uid, unsigned &gid, bool &handOver)
{
    uid = 0;
    gid = 0;
    handOver = false;
}

std::wstring channelFolder(unsigned)
{
    return {};
}

ObjectSecurity::ObjectSecurity()
{
    const std::wstring user = tokenUserSid();
    if (user.empty())
        return;
    // Protected DACL: nothing inherited; "NW": no write up from below medium.
    const std::wstring sddl =
        L"O:" + user + L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)(A;;GA;;;BA)" + L"S:(ML;;NW;;;ME)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr))
        descriptor_ = descriptor;
}

ObjectSecurity::~ObjectSecurity()
{
    if (descriptor_)
        ::LocalFree(descriptor_);
}

bool ownedByUserOrSystem(void *handle)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(static_cast<HANDLE>(handle), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                          &owner, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ok = owner && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                        ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    if (owner && !ok) {
        PSID user = nullptr;
        const std::wstring text = tokenUserSid();
        if (!text.empty() && ::ConvertStringSidToSidW(text.c_str(), &user)) {
            ok = ::EqualSid(owner, user) != FALSE;
            ::LocalFree(user);
        }
    }
    ::LocalFree(descriptor);
    return ok;
}

std::wstring rootChannelFolder()
{
    return std::wstring();
}

} // namespace zev::native
