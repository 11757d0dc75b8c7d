#include "childprocess_posix_p.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

namespace zev::native {

void Fd::reset()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= std::size_t(written);
    }
}

int waitForChild(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

void reportExecFailure(int report, int error)
{
    writeAll(report, reinterpret_cast<const char *>(&error), sizeof error);
}

bool execReported(int reportReadEnd)
{
    int error = 0;
    ssize_t got;
    do {
        got = ::read(reportReadEnd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == 0;
}

} // namespace zev::native
