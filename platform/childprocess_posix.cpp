/*
 * Low-level pieces for starting a program and learning its fate over pipes. A forked child sheds
 * its descriptors with handNothingOn and, if the exec fails, sends errno through
 * reportExecFailure, which execReported reads in the starter. A watcher keeps only its report pipe
 * with closeAllBut, waits with waitForChild and passes the status to reportProgramEnd, for
 * programEnded to poll.
 */
#include "childprocess_posix_p.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zev::native {

void Fd::reset()
{
    if (fd >= 0)
        ::close(fd);
    // With -1 a second reset, or the destructor after one, does nothing, so a reused number is not
    // closed by mistake.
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
        // End of file comes only when every write end is closed, so the starter must close its own
        // first, or this read can wait forever.
        got = ::read(reportReadEnd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == 0;
}

void handNothingOn(int input, bool keepOutput)
{
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int in = input >= 0 ? input : nothing;
    // dup2 clears close-on-exec on the copies; a failed one must not leave
    // the caller's descriptor in place.
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0)
        ::close(STDIN_FILENO);
    if (!keepOutput) {
        if (nothing < 0 || ::dup2(nothing, STDOUT_FILENO) < 0)
            ::close(STDOUT_FILENO);
        if (nothing < 0 || ::dup2(nothing, STDERR_FILENO) < 0)
            ::close(STDERR_FILENO);
    }
#ifdef SYS_close_range
    constexpr unsigned closeRangeCloexec = 4; // CLOSE_RANGE_CLOEXEC, Linux 5.11
    if (::syscall(SYS_close_range, 3u, ~0u, closeRangeCloexec) == 0)
        return;
#endif
    // An older kernel: every descriptor the limit allows, one by one.
    rlimit limit{};
    const long last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? long(limit.rlim_cur)
                          : 65536;
    for (long fd = 3; fd < last && fd < INT_MAX; ++fd)
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
}

namespace {

void closeFrom(unsigned first, unsigned last)
{
    if (first > last)
        return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0u) == 0)
        return;
#endif
    rlimit limit{};
    const unsigned top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? unsigned(limit.rlim_cur)
                             : 65536u;
    for (unsigned fd = first; fd <= last && fd < top; ++fd)
        ::close(int(fd));
}

} // namespace

void closeAllBut(int keep)
{
    if (keep < 3) {
        closeFrom(3, ~0u);
        return;
    }
    closeFrom(3, unsigned(keep) - 1);
    closeFrom(unsigned(keep) + 1, ~0u);
}

void reportProgramEnd(int report, int status)
{
    writeAll(report, reinterpret_cast<const char *>(&status), sizeof status);
}

bool programEnded(int reportReadEnd, int &exitCode)
{
    if (reportReadEnd < 0)
        return false;
    int status = 0;
    ssize_t got;
    do {
        got = ::read(reportReadEnd, &status, sizeof status);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    // A program that ends with exit(3) gives 3; a signal, an end of file without data or the -1 of
    // waitForChild gives -1. Reading consumes the report, so the caller must keep the first code:
    // a later call finds end of file and gives -1.
    exitCode = got == ssize_t(sizeof status) && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

} // namespace zev::native
