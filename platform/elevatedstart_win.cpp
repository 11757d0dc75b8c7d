#include "elevatedstart_p.h"

#include <windows.h>

#include <shellapi.h>

namespace zev::native {

bool startElevated(const std::wstring &program, const std::vector<std::wstring> &arguments)
{
    const std::wstring parameters = windowsParameterText(arguments);
    const HINSTANCE result = ::ShellExecuteW(nullptr, L"runas", program.c_str(),
                                             parameters.c_str(), nullptr, SW_SHOWNORMAL);
    // ShellExecuteW reports success as a value above 32.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

} // namespace zev::native
