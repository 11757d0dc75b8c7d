/*
 * Gets a version text by giving the PE reader bounded random access to an open descriptor. The
 * path form opens the file, runs the descriptor form and closes the file again. The descriptor
 * form leaves its descriptor open and, as pread is used, its file position unmoved.
 */
#include "fileversion_p.h"
#include "peversion.h"
#include "posixstring_p.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zev::native {
namespace {

class FileSource : public ByteSource
{
public:
    explicit FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void *out, std::size_t length) override
    {
        // Subtracting avoids a wrap in offset + length: with size 100 and offset 90, a length of
        // 10 passes and 11 is refused.
        if (offset > size_ || length > size_ - offset)
            return false;
        auto *bytes = static_cast<char *>(out);
        while (length > 0) {
            const ssize_t got = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
            if (got <= 0)
                return false;
            bytes += got;
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_;
};

} // namespace

std::wstring fileVersionOfOpenFile(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
    return readPeFileVersion(source);
}

std::wstring fileVersion(const std::wstring &path)
{
    const int fd = ::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::wstring version = fileVersionOfOpenFile(fd);
    ::close(fd);
    return version;
}

} // namespace zev::native
