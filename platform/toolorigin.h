#pragma once

#include <QString>

namespace platform {

// Whether this process may do privileged work with the program it was
// started from. False when it runs elevated (Windows: an elevated token;
// POSIX: as root) while its own executable, or the folder that holds it,
// or a folder above, may be changed by an account other than the
// administrators (root): a user could have swapped the program, or put a
// library beside it, before the elevation prompt. `why` then says what,
// for the log. pkexec's action names a path, not a file: it does not vouch
// for what lies there.
bool ownOriginTrusted(QString &why);

// Whether `program` may be started elevated: nobody but the administrators
// (root) may change the file or its folder, or rename or replace a folder
// above it; else a user could swap the program (or put a library beside
// it) between its write-out and the elevation prompt. `why` then says what.
bool mayElevate(const QString &program, QString &why);

} // namespace platform
