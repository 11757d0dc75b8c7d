#pragma once

#include "safedir.h"

// From here on the tool's diagnostics go to `log` (its log in its own
// place), and so do its standard output and error. A Windows program
// without a console otherwise logs only to a debugger.
void keepToolLog(platform::SafeFile &&log);
// And from here on to `copy` as well: the same lines where the account the
// tool works for may read them.
void keepToolLogCopy(platform::SafeFile &&copy);
