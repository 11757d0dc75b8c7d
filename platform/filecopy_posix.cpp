#include "filecopy_p.h"
#include "descriptor_p.h"
#include "posixstring_p.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zev::native {
namespace {

// A file made under a temporary name, removed again unless it was kept.
class TemporaryName
{
public:
    explicit TemporaryName(std::string path) : path_(std::move(path)) {}
    ~TemporaryName()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    TemporaryName(const TemporaryName &) = delete;
    TemporaryName &operator=(const TemporaryName &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string directoryOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool fail(std::wstring &error, int code)
{
    error = fromUtf8(std::strerror(code));
    return false;
}

// In large pieces, and inside the kernel where it can: QFile::copy's own loop
// moves 4 KiB at a time.
bool copyContents(int in, int out)
{
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        break; // not between these two files: read and write instead
    }
    std::vector<char> piece(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in, piece.data(), piece.size());
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out, piece.data() + written, size_t(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            written += put;
        }
    }
}

} // namespace

bool copyFile(const std::wstring &fromText, const std::wstring &toText, std::wstring &error)
{
    const std::string from = toUtf8(fromText);
    const std::string to = toUtf8(toText);
    const Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
        return fail(error, errno);
    if (S_ISDIR(st.st_mode))
        return fail(error, EISDIR);
    const mode_t mode = st.st_mode & 0777;
    const std::string directory = directoryOf(to);

    // Written without a name beside the destination, then linked to it: a
    // copy that fails or is cut short never shows, and the link refuses a
    // destination that appeared meanwhile.
    const Descriptor unnamed(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed.get() >= 0) {
        const std::string self = "/proc/self/fd/" + std::to_string(unnamed.get());
        if (!copyContents(in.get(), unnamed.get()) || ::fchmod(unnamed.get(), mode) != 0
            || ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return fail(error, errno);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fail(error, errno);

    // A file system without unnamed files: a temporary name, removed again.
    std::string pattern = directory + "/.zev-copy-XXXXXX";
    const Descriptor out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (out.get() < 0)
        return fail(error, errno);
    const TemporaryName temporary(pattern);
    if (!copyContents(in.get(), out.get()) || ::fchmod(out.get(), mode) != 0
        || ::link(temporary.path().c_str(), to.c_str()) != 0)
        return fail(error, errno);
    return true;
}

bool flushToDisk(const std::wstring &directory)
{
    const Descriptor fd(::open(toUtf8(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::syncfs(fd.get()) == 0;
}

} // namespace zev::native
