#include "argv_p.h"
#include "elevatedstart_p.h"
#include "posixstring_p.h"

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace zev::native {
namespace {

constexpr const char *pkexecPath = "/usr/bin/pkexec";

void writeStderr(const char *text)
{
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

} // namespace

bool startElevated(const std::wstring &program, const std::vector<std::wstring> &arguments)
{
    const bool alreadyRoot = ::geteuid() == 0;
    const ArgumentVector argv(alreadyRoot ? std::vector<std::string>{}
                                          : std::vector<std::string>{pkexecPath},
                              program, arguments);

    const pid_t middle = ::fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        ::setsid();
        const pid_t worker = ::fork();
        if (worker != 0)
            ::_exit(worker < 0 ? 1 : 0);
        if (alreadyRoot) {
            // pkexec needs a system bus even for root; root needs no pkexec.
            ::execv(argv.program(), argv.data());
            ::_exit(127);
        }
        // pkexec refuses to serve an orphan ("dead parent"), and the updater
        // may end right after this start, so this process stays as its parent
        // until it is done.
        const pid_t elevated = ::fork();
        if (elevated == 0) {
            ::execv(argv.program(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        while (elevated > 0 && ::waitpid(elevated, &status, 0) < 0) {
        }
        if (elevated < 0 || (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)))
            writeStderr("pkexec: the elevation was declined or could not be authenticated\n");
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace zev::native
