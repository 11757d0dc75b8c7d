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

} // namespace zev::native
