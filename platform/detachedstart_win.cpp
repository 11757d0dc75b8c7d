#include "detachedstart_p.h"
#include "elevatedstart_p.h"

#include <windows.h>

namespace zev::native {
namespace {

struct OwnedHandle
{
    HANDLE handle = nullptr;
    ~OwnedHandle()
    {
        if (handle)
            ::CloseHandle(handle);
    }
};

} // namespace

// Elevation on Windows stays within the user's own account: an elevated
// process never works on another account's behalf and never gets here.
bool startDetachedAsUser(const std::wstring &, const std::vector<std::wstring> &, unsigned)
{
    return false;
}

bool startDetachedAsSelf(const std::wstring &, const std::vector<std::wstring> &, long long *endWatch)
{
    if (endWatch)
        *endWatch = -1;
    return false;
}

bool programEndSeen(long long endWatch, int &exitCode)
{
    if (endWatch < 0)
        return false;
    const HANDLE process = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(endWatch));
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
        return false;
    DWORD code = 0;
    exitCode = ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE ? int(code) : -1;
    return true;
}

void closeEndWatch(long long endWatch)
{
    if (endWatch >= 0)
        ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(endWatch)));
}

namespace {
bool tokenTakenAsUnelevated = false;
} // namespace

void takeTokenAsUnelevated()
{
    tokenTakenAsUnelevated = true;
}

// When the token cannot be read, the process counts as elevated: it then
// starts nothing that would carry a token it cannot vouch for.
bool elevatedWithinAccount()
{
    if (tokenTakenAsUnelevated)
        return false;
    OwnedHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token.handle))
        return true;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!::GetTokenInformation(token.handle, TokenElevation, &elevation, sizeof elevation, &size))
        return true;
    return elevation.TokenIsElevated != 0;
}

// The desktop's shell (Explorer) runs with the token the user signed in
// with, unelevated; over an administrator's shoulder it is the standard
// user's. Its token goes to the program, whose environment then comes from
// that user's profile, not from this process. Without a shell there is no
// such token, and nothing starts.
bool startDetachedUnelevated(const std::wstring &program,
                             const std::vector<std::wstring> &arguments)
{
    const HWND shell = ::GetShellWindow();
    DWORD shellProcessId = 0;
    if (!shell || !::GetWindowThreadProcessId(shell, &shellProcessId) || shellProcessId == 0)
        return false;
    OwnedHandle process, shellToken, token;
    process.handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellProcessId);
    if (!process.handle ||
        !::OpenProcessToken(process.handle, TOKEN_DUPLICATE, &shellToken.handle) ||
        !::DuplicateTokenEx(shellToken.handle,
                            TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                                TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                            nullptr, SecurityImpersonation, TokenPrimary, &token.handle))
        return false;
    std::vector<std::wstring> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring commandLine = windowsParameterText(all);
    // No standard handles and nothing inherited: nothing of the tool's
    // (its log, its folders) reaches the program.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
    PROCESS_INFORMATION started{};
    // CreateProcessWithTokenW needs the impersonation privilege, which an
    // elevated administrator has; CreateProcessAsUserW serves SYSTEM.
    if (!::CreateProcessWithTokenW(token.handle, 0, program.c_str(), commandLine.data(),
                                   CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                                   &started) &&
        !::CreateProcessAsUserW(token.handle, program.c_str(), commandLine.data(), nullptr, nullptr,
                                FALSE, CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                                &started))
        return false;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

// A program started by ShellExecuteEx gets a fresh start-up state from the
// system; nothing of the caller's needs keeping or giving back.
void keepHandOnInput() {}
void saveCallerProcessState() {}
void restoreCallerProcessState() {}
void restoreDefaultSignals() {}

} // namespace zev::native
