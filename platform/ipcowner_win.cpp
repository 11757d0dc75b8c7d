/*
 * Supplies the Windows side of channel ownership: ids are zero and folders empty, and access rests
 * on security descriptors instead. ObjectSecurity composes owner, rights and label as SDDL text
 * and keeps the converted descriptor until it is destroyed. ownedByUserOrSystem works from the
 * other end and checks who owns an object already opened.
 */
#include "ipcowner_p.h"
#include "useraccount_p.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>

namespace zev::native {
namespace {

// SDDL accepts an access mask as hexadecimal text, so a mask of 5 becomes 0x5.
std::wstring hexRights(unsigned long rights)
{
    wchar_t text[16];
    ::swprintf(text, 16, L"0x%lx", rights);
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

ObjectSecurity::ObjectSecurity(unsigned long requesterRights)
{
    // Without the account's SID text nothing is built, and descriptor() returns nullptr.
    const std::wstring user = ownAccountName();
    if (user.empty())
        return;
    const std::wstring requester = requestingAccount();
    // A requester equal to the process's own user counts as none: that user stays owner and no
    // extra entry is added.
    const bool forOther = !requester.empty() && requester != user;
    // Protected DACL: nothing inherited; "NW": no write up from below medium.
    const std::wstring sddl =
        L"O:" + (forOther ? std::wstring(L"BA") : user) + L"D:P(A;;GA;;;" + user +
        L")(A;;GA;;;SY)(A;;GA;;;BA)" +
        (forOther ? L"(A;;" + hexRights(requesterRights) + L";;;" + requester + L")"
                  : std::wstring()) +
        L"S:(ML;;NW;;;ME)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The conversion allocates the descriptor, which the destructor must release with LocalFree;
    // on failure descriptor_ stays null.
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
    // This will point into the descriptor, which therefore is freed only after the last
    // comparison.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(static_cast<HANDLE>(handle), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION,
                          &owner, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool ok = owner && (::IsWellKnownSid(owner, WinLocalSystemSid) ||
                        ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    // The process's own SID is looked up only when neither well-known one matched; if that fails,
    // the answer stays false.
    if (owner && !ok) {
        PSID user = nullptr;
        const std::wstring text = ownAccountName();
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
