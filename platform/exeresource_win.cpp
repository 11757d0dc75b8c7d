/*
 * Finds a resource in the running program's own module and writes its bytes to a file in one call.
 */
#include "exeresource_p.h"

#include <windows.h>

namespace zev::native {

bool writeExeResource(unsigned short id, const std::wstring &path)
{
    // Resource type names match without regard to case: "exe" finds "EXE".
    HRSRC info = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), L"exe");
    if (!info)
        return false;
    HGLOBAL loaded = ::LoadResource(nullptr, info);
    const void *bytes = loaded ? ::LockResource(loaded) : nullptr;
    const DWORD size = ::SizeofResource(nullptr, info);
    if (!bytes) {
        if (loaded)
            ::FreeResource(loaded);
        return false;
    }
    ::DeleteFileW(path.c_str());
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = false;
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        // A short write counts as a failure too, so true means that all size bytes were accepted.
        ok = ::WriteFile(file, bytes, size, &written, nullptr) && written == size;
        // CloseHandle stands first so that it runs even after a failed write; a failed close also
        // makes the result false.
        ok = ::CloseHandle(file) && ok;
    }
    ::FreeResource(loaded);
    return ok;
}

void registerExeResource(unsigned short, const unsigned char *, std::size_t) {}

} // namespace zev::native
