/*
 * Finds the user for whom pkexec runs the program as root, from PKEXEC_UID and the password
 * database. A failure on the way returns the default InvokingUser, whose empty home means the
 * process's own.
 */
#include "posixstring_p.h"
#include "useraccount_p.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace zev::native {

InvokingUser invokingUser()
{
    InvokingUser user;
    const char *pkexecUid = std::getenv("PKEXEC_UID");
    // Any process can have this variable in its environment; it counts only when running as root.
    if (::geteuid() != 0 || !pkexecUid || !*pkexecUid)
        return user;
    // strtoul reports overflow through errno and does not clear it on success.
    errno = 0;
    char *end = nullptr;
    const unsigned long uid = std::strtoul(pkexecUid, &end, 10);
    // Refuses overflow, trailing text as in "1000x", root itself, and 4294967295, which as a uid_t
    // is -1 and names no user.
    if (errno != 0 || *end != '\0' || uid == 0 || uid > 0xFFFFFFFEul)
        return user;

    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // An unknown uid also returns 0, but leaves `found` null. The strings found lie in `buffer`,
    // so the home is copied out before returning.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0
        || !found || !found->pw_dir || !*found->pw_dir)
        return user;
    user.differsFromProcess = true;
    user.uid = static_cast<unsigned>(found->pw_uid);
    user.gid = static_cast<unsigned>(found->pw_gid);
    user.home = fromUtf8(found->pw_dir);
    return user;
}

// pkexec names the invoking user itself (PKEXEC_UID); no caller's word is
// taken for it.
bool setRequestingAccount(const std::wstring &)
{
    return false;
}

std::wstring requestingAccount()
{
    return {};
}

std::wstring ownAccountName()
{
    return {};
}

} // namespace zev::native
