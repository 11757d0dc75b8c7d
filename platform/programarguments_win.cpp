/*
 * Has the shell split the command line, then copies the pieces before LocalFree releases the one
 * block that holds them.
 */
#include "programarguments_p.h"

#include <windows.h>

#include <shellapi.h>

namespace zev::native {

bool wideCommandLine(std::vector<std::wstring> &arguments)
{
    int count = 0;
    wchar_t **split = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!split)
        return false;
    arguments.assign(split, split + count);
    ::LocalFree(split);
    return true;
}

} // namespace zev::native
