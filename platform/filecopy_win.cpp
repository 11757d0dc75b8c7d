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

namespace {

// The volume that holds `directory`, as a device path that can be opened
// (no trailing backslash); empty when it cannot be found.
std::wstring volumeDevice(const std::wstring &directory)
{
    wchar_t mountPoint[MAX_PATH + 1] = {};
    wchar_t volume[MAX_PATH + 1] = {};
    if (!::GetVolumePathNameW(directory.c_str(), mountPoint, MAX_PATH) ||
        !::GetVolumeNameForVolumeMountPointW(mountPoint, volume, MAX_PATH))
        return {};
    std::wstring device(volume);
    if (!device.empty() && device.back() == L'\\')
        device.pop_back();
    return device;
}

bool flushVolume(const std::wstring &directory)
{
    const std::wstring device = volumeDevice(directory);
    if (device.empty())
        return false;
    HANDLE volume =
        ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(volume) != FALSE;
    ::CloseHandle(volume);
    return flushed;
}

bool flushFile(const std::wstring &path)
{
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = ::FlushFileBuffers(file) != FALSE;
    ::CloseHandle(file);
    return flushed;
}

} // namespace

// CopyFileW, as QFile::copy uses, leaves writing back to the system. One
// flush of the whole volume is one disk round trip; without the right to
// open the volume, each file is flushed on its own.
bool flushToDisk(const std::wstring &directory)
{
    return flushVolume(directory) || flushFiles(directory);
}

bool flushFiles(const std::wstring &directory)
{
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileW((directory + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    bool all = true;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = directory + L"\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            continue; // a link leads out of the tree; what it names is not ours to walk
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            all = flushFiles(path) && all;
        else
            all = flushFile(path) && all;
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return all;
}

} // namespace zev::native
