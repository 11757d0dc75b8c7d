#include "argv_p.h"
#include "childprocess_posix_p.h"
#include "detachedstart_p.h"
#include "elevatedstart_p.h"
#include "posixstring_p.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zev::native {
namespace {

constexpr const char *pkexecPath = "/usr/bin/pkexec";

void writeStderr(const char *text)
{
    writeAll(STDERR_FILENO, text, std::strlen(text));
}

// An updater started with SIGCHLD ignored would have its children reaped
// behind its back (waitpid then fails with ECHILD), and a blocked signal mask
// would carry over into the started programs.
void defaultSignals()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
}

// Replaces this process with `argv`; on failure reports errno on `report`.
[[noreturn]] void run(const ArgumentVector &argv, int report)
{
    ::execv(argv.program(), argv.data());
    reportExecFailure(report, errno);
    ::_exit(127);
}

// A pipe holding this session's display and bus values, its writing end
// already closed, for the elevated program's standard input.
bool handOnSessionValues(int &readEnd)
{
    std::string values = encodeSessionValues();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd = ends[0];
    Fd writeEnd{ends[1]};
    // Written whole before the start, so it must fit; the magic alone always does.
    const int capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
    if (capacity < int(values.size()) && ::fcntl(ends[1], F_SETPIPE_SZ, int(values.size())) < int(values.size()))
        values = encodeSessionValues().substr(0, values.find('\0') + 1);
    writeAll(ends[1], values.data(), values.size());
    return true;
}

} // namespace

// posix_spawn does not fit here: the start has to outlive the updater in a
// session of its own, and pkexec refuses an orphan, so a forked watcher must
// stay as its parent; after fork a child of a threaded process may only make
// async-signal-safe calls, and posix_spawn is not one. The watcher reports
// the program's end (pkexec's exit status) on `endWatch` when asked.
bool startElevated(const std::wstring &program, const std::vector<std::wstring> &arguments,
                   long long *endWatch)
{
    const bool alreadyRoot = ::geteuid() == 0;
    const ArgumentVector argv(alreadyRoot ? std::vector<std::string>{}
                                          : std::vector<std::string>{pkexecPath},
                              program, arguments);

    // The started process reports a failed exec here; a successful one closes it.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    Fd readEnd{ends[0]};
    Fd writeEnd{ends[1]};
    int endEnds[2] = {-1, -1};
    if (::pipe2(endEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    Fd endRead{endEnds[0]};
    Fd endWrite{endEnds[1]};
    Fd sessionValues;
    if (!alreadyRoot && !handOnSessionValues(sessionValues.fd))
        return false;

    const pid_t middle = ::fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        ::setsid();
        defaultSignals();
        const pid_t worker = ::fork();
        if (worker != 0)
            ::_exit(worker < 0 ? 1 : 0);
        // pkexec refuses to serve an orphan ("dead parent"), and the updater
        // may end right after this start, so this process stays as its parent
        // until it is done. (Root needs no pkexec, which needs a system bus
        // even for root, but is watched the same way.)
        const pid_t elevated = ::fork();
        if (elevated == 0) {
            // pkexec keeps standard output and error for its own messages.
            handNothingOn(alreadyRoot ? -1 : sessionValues.fd, true);
            run(argv, ends[1]);
        }
        if (elevated < 0)
            reportExecFailure(ends[1], errno);
        closeAllBut(endEnds[1]);
        ::fcntl(endEnds[1], F_SETFL, 0);
        ::signal(SIGPIPE, SIG_IGN);
        const int status = elevated > 0 ? waitForChild(elevated) : -1;
        if (!alreadyRoot &&
            (status == -1 || (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))))
            writeStderr("pkexec: the elevation was declined or could not be authenticated\n");
        reportProgramEnd(endEnds[1], status);
        ::_exit(0);
    }
    writeEnd.reset();
    endWrite.reset();
    const int status = waitForChild(middle);
    // With SIGCHLD ignored the middle process is reaped unseen; the pipe
    // still tells whether the program was started.
    if (status != -1 && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        return false;
    if (!execReported(readEnd.fd))
        return false;
    if (endWatch) {
        *endWatch = endRead.fd;
        endRead.fd = -1;
    }
    return true;
}

} // namespace zev::native
