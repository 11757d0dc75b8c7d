#include "ipcowner_p.h"
#include "posixstring_p.h"
#include "useraccount_p.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zev::native {

void channelAccount(unsigned &uid, unsigned &gid, bool &handOver)
{
    const InvokingUser user = invokingUser();
    handOver = user.differsFromProcess;
    uid = handOver ? user.uid : static_cast<unsigned>(::getuid());
    gid = handOver ? user.gid : static_cast<unsigned>(::getgid());
}

// The login's runtime folder when the system made one for the account;
// otherwise a folder of the account's own in /tmp, which the channel checks
// (owner, mode, no link) every time it opens it.
std::wstring channelFolder(unsigned uid)
{
    const std::string runtime = "/run/user/" + std::to_string(uid);
    struct stat st = {};
    if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & 022) == 0)
        return fromUtf8(runtime);
    return fromUtf8("/tmp/zevup-" + std::to_string(uid));
}

std::wstring rootChannelFolder()
{
    return fromUtf8("/run/zev-update");
}

} // namespace zev::native
