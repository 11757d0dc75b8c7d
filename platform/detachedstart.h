#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// QProcess::startDetached(program, arguments), except that a process elevated
// on another user's behalf starts it as that user, and one elevated within
// the user's own account (Windows) with the desktop shell's unelevated token
// or not at all: what the install tool starts after its work (the wallet,
// the updater) must not inherit its rights.
// `program` is a full path; it is argv[0] as well. False when it did not start.
bool startDetachedForUser(const QString &program, const QStringList &arguments);

// The end of a program this process started and watches (its exit code), learnt
// without waiting. Empty (never ended) where the start cannot be watched.
class ProgramWatch
{
public:
    ProgramWatch() = default;
    ~ProgramWatch();
    ProgramWatch(const ProgramWatch &) = delete;
    ProgramWatch &operator=(const ProgramWatch &) = delete;
    // Takes over the native watch (see startWatched, startElevated).
    void reset(long long nativeWatch = -1);
    long long *nativeSlot();
    // True once the program has ended, with its exit code (-1: killed or
    // unknown); false while it runs, or when nothing is watched.
    bool ended(int &exitCode);

private:
    long long watch_ = -1;
    bool ended_ = false;
    int exitCode_ = -1;
};

// startDetachedForUser for a process that works for its own account, with
// the program's end watched where the system allows.
bool startWatched(const QString &program, const QStringList &arguments, ProgramWatch &watch);

} // namespace platform
