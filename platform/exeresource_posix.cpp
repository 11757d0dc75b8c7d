#include "exeresource_p.h"
#include "posixstring_p.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zev::native {
namespace {

std::map<unsigned short, std::pair<const unsigned char *, std::size_t>> &registry()
{
    static std::map<unsigned short, std::pair<const unsigned char *, std::size_t>> resources;
    return resources;
}

} // namespace

void registerExeResource(unsigned short id, const unsigned char *data, std::size_t size)
{
    registry()[id] = {data, size};
}

bool writeExeResource(unsigned short id, const std::wstring &path)
{
    const auto found = registry().find(id);
    if (found == registry().end())
        return false;
    const std::string target = toUtf8(path);
    // Written whole under a fresh name beside the target and renamed over it:
    // nothing already at a path is ever opened (a link planted there would be
    // followed), a running copy keeps its own inode, and the start never
    // meets a half-written tool.
    std::string temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const unsigned char *data = found->second.first;
    std::size_t left = found->second.second;
    bool ok = true;
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ok = ok && ::fchmod(fd, 0755) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace zev::native
