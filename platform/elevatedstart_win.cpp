#include "elevatedstart_p.h"

#include <windows.h>

#include <shellapi.h>

namespace zev::native {

// Declined consent ends ShellExecuteExW with ERROR_CANCELLED: no start.
// Once started, the process handle tells when the tool has ended.
bool startElevated(const std::wstring &program, const std::vector<std::wstring> &arguments,
                   long long *endWatch)
{
    if (endWatch)
        *endWatch = -1;
    const std::wstring parameters = windowsParameterText(arguments);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info))
        return false;
    if (info.hProcess && endWatch)
        *endWatch = static_cast<long long>(reinterpret_cast<INT_PTR>(info.hProcess));
    else if (info.hProcess)
        ::CloseHandle(info.hProcess);
    return true;
}

} // namespace zev::native
