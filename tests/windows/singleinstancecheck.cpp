// The updater's guard: a named mutex per logon session, released by the
// system however its holder ends.
#include "check.h"
#include "singleinstance_p.h"

#include <sddl.h>

namespace wincheck {
namespace {

using zev::native::GuardResult;
using zev::native::NamedGuard;

// Contains a space, so it must be quoted on a child's command line.
const wchar_t *const guardName = L"ZEVUp 1.0.6.0";

// Exit codes of the child that tries the guard.
int codeOf(GuardResult result)
{
    switch (result) {
    case GuardResult::Acquired:
        return 10;
    case GuardResult::AlreadyHeld:
        return 11;
    case GuardResult::Failed:
        break;
    }
    return 12;
}

std::string nameOf(int code)
{
    switch (code) {
    case 10:
        return "Acquired";
    case 11:
        return "AlreadyHeld";
    case 12:
        return "Failed";
    }
    return "exit code " + std::to_string(code);
}

// Runs this program again with --try-guard and compares its exit code with one of codeOf's
// numbers. The child ends after its one try, so a guard it acquired does not stay held for the
// next step.
void expectChild(const std::string &what, int expected)
{
    const int code = runSelf(std::wstring(L"--try-guard \"") + guardName + L"\"");
    check(code == expected, what, "child saw " + nameOf(code));
}

} // namespace

int singleInstanceChild(const std::wstring &mode, const std::wstring &argument)
{
    NamedGuard guard;
    if (mode == L"--try-guard")
        return codeOf(guard.acquire(argument));
    if (mode == L"--hold-guard") {
        if (guard.acquire(guardName) != GuardResult::Acquired)
            return 12;
        // Opened and set after the acquire succeeded, so the parent's wait on this event ends no
        // earlier than the guard is held.
        Handle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argument.c_str()));
        if (!ready.valid() || !::SetEvent(ready.get()))
            return 13;
        ::Sleep(INFINITE); // until the parent kills us
    }
    return 2;
}

void checkSingleInstance()
{
    {
        NamedGuard guard;
        check(guard.acquire(guardName) == GuardResult::Acquired, "guard: first holder acquires");
        expectChild("guard: a second process sees it held", 11);
        NamedGuard second;
        check(second.acquire(guardName) == GuardResult::AlreadyHeld,
              "guard: a second guard in the same process sees it held");
        NamedGuard otherVersion;
        check(otherVersion.acquire(L"ZEVUp 1.0.5.0") == GuardResult::Acquired,
              "guard: another version's name is independent");
        // The guard named second is still alive here, so the child's 10 also shows that a guard
        // which found the name held does not keep it held.
        guard.release();
        expectChild("guard: released by release()", 10);
    }
    expectChild("guard: released by destruction", 10);

    // A holder that is killed, not ended: the system must drop its handle.
    const std::wstring eventName =
        L"zev-wincheck-ready-" + std::to_wstring(::GetCurrentProcessId());
    // Made before the child starts, since the child opens the event and does not create it. Manual
    // reset and initially unset: it stays set once the child signals, even if that happens before
    // the wait begins.
    Handle ready(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    std::wstring commandLine = L"\"" + ownPath() + L"\" --hold-guard \"" + eventName + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started =
        ready.valid() && ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0,
                                          nullptr, nullptr, &startup, &process);
    check(started, "guard: holder process started");
    if (!started)
        return;
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    const bool holding = ::WaitForSingleObject(ready.get(), 60000) == WAIT_OBJECT_0;
    check(holding, "guard: holder process took the guard");
    NamedGuard guard;
    check(guard.acquire(guardName) == GuardResult::AlreadyHeld, "guard: held by the other process");
    // The same object tries again after the kill. A named mutex exists while any handle to it is
    // open, so a handle kept here would outlast the killed child.
    guard.release();
    ::TerminateProcess(process.hProcess, 9);
    ::WaitForSingleObject(process.hProcess, 60000);
    // Termination is asynchronous, so the wait above comes before this try; trying at once could
    // still find the child's handle open.
    check(guard.acquire(guardName) == GuardResult::Acquired, "guard: a killed holder releases it");
    guard.release();

    // An elevated holder's mutex: it exists, but its rights keep this token
    // out, so CreateMutexW fails with access denied instead of opening it.
    const std::wstring closedName =
        L"zev-wincheck-closed-guard-" + std::to_wstring(::GetCurrentProcessId());
    PSECURITY_DESCRIPTOR noAccess = nullptr;
    // D:P is a protected access list without entries, which denies everyone; a null list would
    // instead grant everyone access.
    check(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1,
                                                                 &noAccess, nullptr),
          "guard: descriptor that grants nobody anything");
    SECURITY_ATTRIBUTES closed{sizeof(closed), noAccess, FALSE};
    // Creating the object gives its creator a usable handle whatever the list says; the list is
    // weighed when the name is opened again.
    Handle elevatedHolder(::CreateMutexW(&closed, FALSE, closedName.c_str()));
    check(elevatedHolder.valid(), "guard: closed mutex made");
    ::LocalFree(noAccess);
    const HANDLE reopened = ::CreateMutexW(nullptr, FALSE, closedName.c_str());
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD reopenError = ::GetLastError();
    if (reopened)
        ::CloseHandle(reopened);
    const bool denied = !reopened && reopenError == ERROR_ACCESS_DENIED;
    // Passes in either case and records which behaviour was met; the guard itself is tried below
    // when access was denied.
    check(true, "guard: opening the closed mutex again",
          denied ? "access denied, as on Windows"
                 : "wine let it open (error " + std::to_string(reopenError)
                       + "): the access check on named objects is not shown here");
    if (denied) {
        NamedGuard blocked;
        check(blocked.acquire(closedName) == GuardResult::AlreadyHeld,
              "guard: a mutex this token may not open counts as held");
    }
}

} // namespace wincheck
