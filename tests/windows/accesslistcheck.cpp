// Who may change a file or folder, as the elevated tool decides it from an
// access list (its private base, its own folder). Wine gives files to its
// one user whatever is asked for, but keeps the descriptors of kernel
// objects as given, so the decision is checked on events carrying each list.
#include "accesslist_p.h"
#include "check.h"

#include <sddl.h>

namespace wincheck {

void checkAccessList()
{
    const std::wstring ti = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    const struct
    {
        const wchar_t *sddl;
        bool only;
        const char *what;
    } rows[] = {
        {L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", true, "administrators and SYSTEM only"},
        {L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;FA;;;CO)", true,
         "users may read; CREATOR OWNER for what is made inside"},
        {L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;BU)", false, "users may write"},
        {L"O:BAD:P(A;;FA;;;BA)(A;OICIIO;FA;;;AU)", false,
         "authenticated users get full access to what is made inside"},
        {L"O:BAD:P(A;;FA;;;BA)(A;;SD;;;WD)", false, "everyone may delete it"},
        {L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;IU)", false, "interactive users may change its rights"},
        {L"O:BUD:P(A;;FA;;;BA)", false, "owned by the users"},
        {L"O:BAD:P(D;;FA;;;BU)(A;;FA;;;BU)(A;;FA;;;BA)", false,
         "a grant to users behind a deny entry"},
    };
    for (const auto &row : rows) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(row.sddl, SDDL_REVISION_1,
                                                                    &descriptor, nullptr)) {
            check(false, std::string("access list: ") + row.what, "SDDL not understood");
            continue;
        }
        SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
        Handle event(::CreateEventW(&security, TRUE, FALSE, nullptr));
        ::LocalFree(descriptor);
        std::wstring why;
        const bool only =
            event.valid() && zev::native::onlyAdministratorsMayChange(event.get(), why);
        check(event.valid() && only == row.only,
              std::string("access list: ") + row.what + (row.only ? ": trusted" : ": refused"),
              utf8(why));
    }
    // TrustedInstaller owns and writes Windows' own files.
    const std::wstring installer = L"O:" + ti + L"D:P(A;;FA;;;" + ti + L")(A;;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(installer.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr)) {
        SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
        Handle event(::CreateEventW(&security, TRUE, FALSE, nullptr));
        ::LocalFree(descriptor);
        std::wstring why;
        check(event.valid() && zev::native::onlyAdministratorsMayChange(event.get(), why),
              "access list: TrustedInstaller's own: trusted", utf8(why));
    }
}

} // namespace wincheck
