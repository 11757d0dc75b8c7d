#include "descriptor_p.h"
#include "filespace_p.h"
#include "posixstring_p.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zev::native {

bool allocateFile(const std::wstring &path, long long size)
{
    const Descriptor file(::open(toUtf8(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0 || ::ftruncate(file.get(), 0) != 0)
        return false;
    // A length of zero needs no blocks; posix_fallocate refuses it.
    if (size == 0)
        return true;
    // Where the file system cannot reserve blocks, the C library writes them.
    return ::posix_fallocate(file.get(), 0, static_cast<off_t>(size)) == 0;
}

void releaseMappedPages(void *address, long long length)
{
    // On a shared file mapping the kernel keeps written pages in the page
    // cache, marked for writing out: only the process's hold on them goes.
    ::madvise(address, static_cast<size_t>(length), MADV_DONTNEED);
}

} // namespace zev::native
