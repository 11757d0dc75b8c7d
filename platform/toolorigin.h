#pragma once

#include <QString>

namespace platform {

// Whether this process may do privileged work with the program it was
// started from. False on Windows when it runs elevated while its own
// executable, or the folder that holds it, may be changed by an account
// other than the administrators: a user could have swapped the program, or
// put a library beside it, before the elevation prompt. `why` then says
// what, for the log. Always true on POSIX, where the tool is root's only
// through pkexec, whose action names the program.
bool ownOriginTrusted(QString &why);

// Whether a program in `folder` may be started elevated: on Windows, nobody
// but the administrators may change the folder, or rename or replace a
// folder above it; else a user could swap the program (or put a library
// beside it) between its write-out and the elevation prompt. `why` then
// says what. Always true on POSIX.
bool mayElevateFrom(const QString &folder, QString &why);

} // namespace platform
