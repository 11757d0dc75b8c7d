#pragma once

#include <QStringList>

namespace platform {

// This program's arguments after its name, as the system holds them: on
// Windows from the wide command line (GetCommandLineW), never through the
// ANSI code page that the C runtime's argv passes them through, which turns
// a wallet path's CJK characters into "?" under a western code page; on
// POSIX `argv`, decoded from the local 8-bit encoding as before.
QStringList programArguments(int argc, char *argv[]);

} // namespace platform
