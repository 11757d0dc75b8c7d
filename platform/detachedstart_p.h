#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zev::native {

// Starts `program` (a full path) with `arguments` as the account `uid`, not as
// a child of this process, with that account's groups, HOME, USER and LOGNAME,
// and without PKEXEC_UID. False when it did not start; it then never ran under
// any account. Only for a process elevated on that account's behalf.
bool startDetachedAsUser(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         unsigned uid);

// The same without a change of account or environment, for a process that
// works for its own account: only its own process state is given back.
// With `endWatch` the start is watched (see programEndSeen); where it
// cannot be, -1 is left there.
bool startDetachedAsSelf(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         long long *endWatch = nullptr);

// Whether a watched start has ended, without waiting: true, with its exit
// code (-1: killed, or unknown), once it has; false while it runs or when
// `endWatch` is -1. Says it once.
bool programEndSeen(long long endWatch, int &exitCode);
void closeEndWatch(long long endWatch);

// Whether this process runs with more rights than its account has unasked
// (Windows: an elevated token) without being another account. What it
// starts must not inherit them. Never on POSIX, where elevation changes
// the account.
bool elevatedWithinAccount();

// From here on elevatedWithinAccount() answers as Windows does for a plain
// start: no. Only the programs' test builds for wine call it, before
// main(): wine gives every process an elevated token, which on Windows
// only a "runas" start has. No shipped program links a call to it.
void takeTokenAsUnelevated();

// Starts `program` with the unelevated token of the desktop's shell, not as
// a child of this process. False when there is no such token (no shell) or
// the start failed; nothing then runs.
bool startDetachedUnelevated(const std::wstring &program,
                             const std::vector<std::wstring> &arguments);

// The requesting session's display and buses: what a program started for the
// user needs to reach the user's screen, and that pkexec strips. The elevated
// start hands them on (on the elevated program's standard input, which pkexec
// keeps); the elevated program passes them only into what it starts as the
// user, never into its own environment.
inline constexpr std::size_t maxSessionValuesSize = 32768;
inline constexpr const char *sessionVariableNames[] = {
    "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

// This process's values of those names, encoded for the hand-on.
std::string encodeSessionValues();
// "NAME=value" for each value handed on in `fd`: empty unless it is a pipe
// whose writer is done and that holds a well-formed hand-on. Never blocks.
std::vector<std::string> readSessionValues(int fd);
// The values handed on to this process on its standard input (or where
// keepHandOnInput moved it); read once.
const std::vector<std::string> &handedOnSessionValues();
// Moves the hand-on's descriptor off standard input, so that standard input
// can be closed to the caller before the hand-on is read.
void keepHandOnInput();

// What the caller's process had, kept before a privileged run lifts or
// resets it, so that a program started for the user gets it back.
void saveCallerProcessState();
// Every signal at its default and none blocked. Async-signal-safe.
void restoreDefaultSignals();
// In a forked child, before exec: every signal at its default and none
// blocked, the caller's resource limits, priority and I/O class. Only
// async-signal-safe calls.
void restoreCallerProcessState();

} // namespace zev::native
