#include "filespace_p.h"

#include <windows.h>

namespace zev::native {

bool allocateFile(const std::wstring &path, long long size)
{
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // NTFS allocates the clusters of a file that is not sparse when its end
    // is set, and fails then when the volume is full.
    LARGE_INTEGER end;
    end.QuadPart = size;
    const bool ok = ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
    ::CloseHandle(file);
    return ok;
}

void releaseMappedPages(void *address, long long length)
{
    // On pages that are not locked, VirtualUnlock fails with ERROR_NOT_LOCKED
    // and takes them out of the working set; a view's written pages stay with
    // its section and reach the file as usual.
    ::VirtualUnlock(address, static_cast<SIZE_T>(length));
}

} // namespace zev::native
