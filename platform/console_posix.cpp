/*
 * Sends the text as UTF-8 straight to the standard descriptors, bypassing stdio buffers.
 */
#include "console_p.h"
#include "posixstring_p.h"

#include <cerrno>
#include <unistd.h>

namespace zev::native {

bool printToConsole(const std::wstring &text, bool error)
{
    const std::string bytes = toUtf8(text);
    const int fd = error ? STDERR_FILENO : STDOUT_FILENO;
    size_t written = 0;
    while (written < bytes.size()) {
        // A pipe may take only part; the next round resumes at the first unsent byte.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += size_t(n);
    }
    return true;
}

} // namespace zev::native
