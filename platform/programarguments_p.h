#pragma once

#include <string>
#include <vector>

namespace zev::native {

// Windows: every argument of the wide command line, the program's name
// first, split as CommandLineToArgvW splits it; false when it cannot be
// read. POSIX: false (argv is the system's own form there).
bool wideCommandLine(std::vector<std::wstring> &arguments);

} // namespace zev::native
