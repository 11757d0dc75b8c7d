#include "exeresource_p.h"
#include "posixstring_p.h"

#include <cerrno>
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
    // Unlink first: a running copy of the old file keeps its own inode, and
    // the new one is never written into an executable that is in use.
    ::unlink(target.c_str());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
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
    ok = (::fchmod(fd, 0755) == 0) && ok;
    return (::close(fd) == 0) && ok;
}

} // namespace zev::native
