#include "terminal.h"

// The publisher runs on the vendor's build machines, which all have the POSIX
// isatty (MinGW included).
#include <unistd.h>

bool stdoutIsTerminal()
{
    return ::isatty(STDOUT_FILENO) == 1;
}
