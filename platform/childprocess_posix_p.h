#pragma once

#include <cstddef>
#include <sys/types.h>

// Pieces shared by the programs' starters. All of them are safe to call
// between fork and exec.
namespace zev::native {

struct Fd
{
    int fd = -1;
    ~Fd() { reset(); }
    void reset();
};

void writeAll(int fd, const char *data, std::size_t size);

// The child's wait status, or -1 once it cannot be waited for (already
// reaped, with SIGCHLD ignored).
int waitForChild(pid_t child);

// A started program reports a failed exec on a close-on-exec pipe as errno
// bytes; end of file there means the exec happened.
void reportExecFailure(int report, int error);
bool execReported(int reportReadEnd);

// In a forked child, before exec: nothing of this process's reaches the
// program. Standard input becomes `input` (/dev/null when -1), standard
// output and error /dev/null unless `keepOutput`, and every other
// descriptor is closed by the exec (close-on-exec on all of them, so a
// pipe that reports a failed exec still works until then).
void handNothingOn(int input, bool keepOutput);

// In a forked watcher that runs no other program: closes every descriptor
// from 3 up but `keep`, so that it holds nothing of the starter's (a lock,
// a log, a socket) while it waits.
void closeAllBut(int keep);

// A watcher that stays a started program's parent reports its wait status
// on `report` once it ends; the starter learns it without waiting.
void reportProgramEnd(int report, int status);
// Whether the watched program has ended: true with its exit code (-1 when it
// was killed, or the watcher went away without saying), false while it
// runs. Never blocks: `reportReadEnd` is non-blocking.
bool programEnded(int reportReadEnd, int &exitCode);

} // namespace zev::native
