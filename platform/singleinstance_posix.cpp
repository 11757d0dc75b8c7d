#include "posixstring_p.h"
#include "singleinstance_p.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zev::native {
namespace {

bool isPrivateDirectory(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The session's runtime directory, else a private directory of our own in
// /tmp. The fallback is checked after creation: another user may have made it
// first to capture our guard.
std::string guardDirectory()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && isPrivateDirectory(runtime))
        return runtime;
    const std::string fallback = "/tmp/zev-" + std::to_string(::geteuid());
    ::mkdir(fallback.c_str(), 0700);
    return isPrivateDirectory(fallback) ? fallback : std::string();
}

} // namespace

NamedGuard::~NamedGuard()
{
    release();
}

GuardResult NamedGuard::acquire(const std::wstring &name)
{
    release();
    const std::string dir = guardDirectory();
    if (dir.empty() || name.find(L'/') != std::wstring::npos)
        return GuardResult::Failed;
    const std::string path = dir + "/" + toUtf8(name);
    // O_CLOEXEC: programs we start must not inherit the lock and outlive us with it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return GuardResult::Failed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? GuardResult::AlreadyHeld : GuardResult::Failed;
    }
    handle_ = fd;
    return GuardResult::Acquired;
}

void NamedGuard::release()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
    handle_ = -1;
}

} // namespace zev::native
