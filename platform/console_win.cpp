#include "console_p.h"

#include <windows.h>

namespace zev::native {

namespace {

bool writeAll(HANDLE handle, const char *bytes, DWORD size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes, size, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

// A console takes the text as UTF-16 whatever its code page; a file or a
// pipe gets UTF-8 bytes.
bool writeTo(HANDLE handle, const std::wstring &text)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const wchar_t *left = text.data();
        DWORD size = DWORD(text.size());
        while (size > 0) {
            DWORD written = 0;
            if (!::WriteConsoleW(handle, left, size, &written, nullptr) || written == 0)
                return false;
            left += written;
            size -= written;
        }
        return true;
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    if (size <= 0)
        return text.empty();
    std::string bytes(size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(), size, nullptr,
                          nullptr);
    return writeAll(handle, bytes.data(), DWORD(bytes.size()));
}

} // namespace

bool printToConsole(const std::wstring &text, bool error)
{
    // Redirected by the starter ("> help.txt", a pipe): the handle is there
    // even in a GUI-subsystem program.
    if (writeTo(::GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), text))
        return true;
    // Started from a command prompt: its console. The prompt does not wait
    // for a GUI program, so the text may follow its next prompt line.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return false;
    HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
    const bool printed = writeTo(console, text);
    if (console != INVALID_HANDLE_VALUE)
        ::CloseHandle(console);
    ::FreeConsole();
    return printed;
}

} // namespace zev::native
