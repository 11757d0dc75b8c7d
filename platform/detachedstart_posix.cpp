#include "argv_p.h"
#include "childprocess_posix_p.h"
#include "detachedstart_p.h"
#include "posixstring_p.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zev::native {
namespace {

struct Account
{
    std::string name;
    std::string home;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool lookUp(uid_t uid, Account &account)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name || !*found->pw_name || !found->pw_dir || !*found->pw_dir)
        return false;
    account.name = found->pw_name;
    account.home = found->pw_dir;
    account.gid = found->pw_gid;
    // initgroups() reads the group database, which a forked child of a
    // threaded process may not do; the list is gathered here instead.
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        account.groups.resize(size_t(count));
        const int wanted = count;
        if (::getgrouplist(found->pw_name, found->pw_gid, account.groups.data(), &count) >= 0) {
            account.groups.resize(size_t(count));
            return true;
        }
        if (count <= wanted)
            count = wanted * 2;
    }
    // Without its supplementary groups the program still runs, never with root's.
    account.groups.assign(1, found->pw_gid);
    return true;
}

constexpr char sessionMagic[] = "ZEV session 1";
constexpr std::size_t maxSessionValue = 4096;

bool hasName(const char *entry, const char *name)
{
    const std::size_t length = std::strlen(name);
    return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

bool isSessionEntry(const char *entry)
{
    for (const char *name : sessionVariableNames) {
        if (hasName(entry, name))
            return true;
    }
    return false;
}

bool replaced(const char *entry)
{
    for (const char *name : {"HOME", "USER", "LOGNAME", "PKEXEC_UID"}) {
        if (hasName(entry, name))
            return true;
    }
    return isSessionEntry(entry);
}

// Everything waiting in `fd`, when it is a pipe whose writer is done;
// nothing when it is anything else or would make us wait.
bool readWaitingInput(int fd, std::string &data)
{
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
        return false;
    char buffer[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int count = ::poll(&ready, 1, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0 || !(ready.revents & (POLLIN | POLLHUP)))
            return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        data.append(buffer, std::size_t(got));
        if (data.size() > maxSessionValuesSize)
            return false;
    }
}

// The hand-on is the magic text and then "NAME=value" entries, each ending
// in a NUL. Only the session's names are taken, each once; anything else
// means the writer was not our elevated start, and nothing is taken.
std::vector<std::string> decodeSessionValues(const std::string &data)
{
    const std::string magic(sessionMagic, sizeof sessionMagic); // with its NUL
    if (data.compare(0, magic.size(), magic) != 0 || data.back() != '\0')
        return {};
    std::vector<std::string> values;
    for (std::size_t at = magic.size(); at < data.size();) {
        const std::size_t end = data.find('\0', at);
        std::string entry = data.substr(at, end - at);
        at = end + 1;
        if (!isSessionEntry(entry.c_str()))
            return {};
        const std::size_t equals = entry.find('=');
        bool seen = false;
        for (const std::string &value : values)
            seen = seen || value.compare(0, value.find('='), entry, 0, equals) == 0;
        // The same limit as the writer's: on the value, not the whole entry.
        if (seen || entry.size() - equals - 1 > maxSessionValue)
            return {};
        values.push_back(std::move(entry));
    }
    return values;
}

int handOnFd = STDIN_FILENO;

struct CallerState
{
    bool saved = false;
    rlimit limits[RLIM_NLIMITS] = {};
    bool haveLimit[RLIM_NLIMITS] = {};
    int niceness = 0;
    int ioPriority = -1;
};
CallerState callerState;

// The I/O scheduling class and level of this process (Linux ioprio).
constexpr int ioprioWhoProcess = 1;

int currentIoPriority()
{
#ifdef SYS_ioprio_get
    return int(::syscall(SYS_ioprio_get, ioprioWhoProcess, 0));
#else
    return -1;
#endif
}

// Runs in the forked grandchild: async-signal-safe calls only. Without an
// account the program runs as this process does.
[[noreturn]] void becomeAndRun(uid_t uid, const Account *account, char *const argv[],
                               char *const envp[], int failurePipe)
{
    // Nothing of the starter's reaches the program: not its log behind
    // standard output and error, not a descriptor it holds open.
    handNothingOn(-1, false);
    // The tool ignores terminal signals and lifts limits for itself; the
    // program it starts gets the user's plain state back.
    restoreCallerProcessState();

    // Groups first and the user id last: after setuid() nothing else may change.
    // Each step is checked; a failed one must not leave the program running as root.
    int error = 0;
    if (account && (::setgroups(account->groups.size(), account->groups.data()) != 0 ||
                    ::setgid(account->gid) != 0 || ::setuid(uid) != 0))
        error = errno;
    else if (account && (::getuid() != uid || ::geteuid() != uid ||
                         ::getegid() != account->gid || ::setuid(0) == 0))
        error = EPERM;
    if (error == 0) {
        // pkexec starts the tool in root's home, which the user may not even enter.
        if (account && ::access(".", X_OK) != 0 && ::chdir(account->home.c_str()) != 0) {
        }
        ::execve(argv[0], argv, envp);
        error = errno;
    }
    reportExecFailure(failurePipe, error);
    ::_exit(127);
}

} // namespace

std::string encodeSessionValues()
{
    std::string data(sessionMagic, sizeof sessionMagic);
    for (const char *name : sessionVariableNames) {
        const char *value = std::getenv(name);
        if (!value || !*value || std::strlen(value) > maxSessionValue)
            continue; // a missing value is left out
        data.append(name).append(1, '=').append(value).append(1, '\0');
    }
    return data;
}

std::vector<std::string> readSessionValues(int fd)
{
    std::string data;
    return readWaitingInput(fd, data) ? decodeSessionValues(data) : std::vector<std::string>{};
}

const std::vector<std::string> &handedOnSessionValues()
{
    static const std::vector<std::string> values = readSessionValues(handOnFd);
    return values;
}

void keepHandOnInput()
{
    const int kept = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept >= 0)
        handOnFd = kept;
}

void saveCallerProcessState()
{
    if (callerState.saved)
        return;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource)
        callerState.haveLimit[resource] =
            ::getrlimit(resource, &callerState.limits[resource]) == 0;
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, 0);
    callerState.niceness = errno == 0 ? niceness : 0;
    callerState.ioPriority = currentIoPriority();
    callerState.saved = true;
}

void restoreDefaultSignals()
{
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void restoreCallerProcessState()
{
    restoreDefaultSignals();
    if (!callerState.saved)
        return;
    // Still root here: a hard limit the tool raised can be lowered again.
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        if (callerState.haveLimit[resource])
            ::setrlimit(resource, &callerState.limits[resource]);
    }
    ::setpriority(PRIO_PROCESS, 0, callerState.niceness);
#ifdef SYS_ioprio_set
    if (callerState.ioPriority >= 0)
        ::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, callerState.ioPriority);
#endif
}

namespace {

// Starts the program detached (its own session, nobody's child), as
// `account` when there is one. `envp` is its whole environment. With
// `endWatch`, a watcher stays the program's parent and reports its end
// there (a non-blocking read end for programEnded).
bool startDetached(const ArgumentVector &argv, std::vector<char *> &envp, uid_t uid,
                   const Account *account, int *endWatch = nullptr)
{
    // The grandchild reports a failed switch or exec here; a successful exec
    // closes the pipe instead.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    Fd readEnd{ends[0]};
    Fd writeEnd{ends[1]};
    int endEnds[2] = {-1, -1};
    if (endWatch && ::pipe2(endEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    Fd endRead{endEnds[0]};
    Fd endWrite{endEnds[1]};

    const pid_t middle = ::fork();
    if (middle < 0)
        return false;
    if (middle == 0) {
        ::setsid();
        // The middle process ends at once, so the program is nobody's child
        // here (or only its watcher's).
        const pid_t worker = ::fork();
        if (worker == 0 && endWatch) {
            // A starter with SIGCHLD ignored would have the program reaped
            // unseen, its end reported at once.
            ::signal(SIGCHLD, SIG_DFL);
            const pid_t program = ::fork();
            if (program == 0)
                becomeAndRun(uid, account, argv.data(), envp.data(), ends[1]);
            if (program < 0)
                reportExecFailure(ends[1], errno);
            closeAllBut(endEnds[1]);
            // Blocking writes: the starter reads the status without waiting.
            ::fcntl(endEnds[1], F_SETFL, 0);
            ::signal(SIGPIPE, SIG_IGN);
            reportProgramEnd(endEnds[1], program > 0 ? waitForChild(program) : -1);
            ::_exit(0);
        }
        if (worker == 0)
            becomeAndRun(uid, account, argv.data(), envp.data(), ends[1]);
        ::_exit(worker < 0 ? 1 : 0);
    }
    writeEnd.reset();
    endWrite.reset();
    const int status = waitForChild(middle);
    // Reaped unseen (SIGCHLD ignored): the pipe still tells.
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

} // namespace

bool startDetachedAsUser(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         unsigned uid)
{
    Account account;
    if (uid == 0 || !lookUp(static_cast<uid_t>(uid), account))
        return false;

    // Everything the children need is built before fork.
    const ArgumentVector argv({}, program, arguments);

    std::vector<std::string> envText{"HOME=" + account.home, "USER=" + account.name,
                                     "LOGNAME=" + account.name};
    for (char **entry = environ; entry && *entry; ++entry) {
        if (!replaced(*entry))
            envText.emplace_back(*entry);
    }
    // The user's own session, never this process's (root's) values.
    for (const std::string &value : handedOnSessionValues())
        envText.push_back(value);
    std::vector<char *> envp;
    for (std::string &text : envText)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    return startDetached(argv, envp, static_cast<uid_t>(uid), &account);
}

bool startDetachedAsSelf(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         long long *endWatch)
{
    const ArgumentVector argv({}, program, arguments);
    std::vector<char *> envp;
    for (char **entry = environ; entry && *entry; ++entry)
        envp.push_back(*entry);
    envp.push_back(nullptr);
    int watch = -1;
    if (!startDetached(argv, envp, ::getuid(), nullptr, endWatch ? &watch : nullptr))
        return false;
    if (endWatch)
        *endWatch = watch;
    return true;
}

bool programEndSeen(long long endWatch, int &exitCode)
{
    return programEnded(int(endWatch), exitCode);
}

void closeEndWatch(long long endWatch)
{
    if (endWatch >= 0)
        ::close(int(endWatch));
}

// Elevation changes the account here (pkexec runs as root), which
// startDetachedAsUser answers.
bool elevatedWithinAccount()
{
    return false;
}

void takeTokenAsUnelevated() {}

bool startDetachedUnelevated(const std::wstring &, const std::vector<std::wstring> &)
{
    return false;
}

} // namespace zev::native
