#include "filecopy_p.h"

#include <windows.h>

namespace zev::native {

bool copyFile(const std::wstring &from, const std::wstring &to, std::wstring &error)
{
    // What QFile::copy calls here; TRUE: never over an existing file.
    if (::CopyFileW(from.c_str(), to.c_str(), TRUE))
        return true;
    const DWORD code = ::GetLastError();
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    error = length > 0 && text ? std::wstring(text, length)
                               : L"copy failed, error " + std::to_wstring(code);
    if (text)
        ::LocalFree(text);
    while (!error.empty() && (error.back() == L'\n' || error.back() == L'\r'))
        error.pop_back();
    return false;
}

// Windows copies were never forced to disk (CopyFileW, as QFile::copy uses);
// writing back is left to the system there.
bool flushToDisk(const std::wstring &)
{
    return true;
}

} // namespace zev::native
