// The file length with its storage allocated, before a file is written
// through a mapping.
#include "check.h"
#include "filespace_p.h"

namespace wincheck {

namespace {

// Returns -1 when the attributes can't be read, which keeps a missing file apart from an empty
// one.
long long fileLength(const std::wstring &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return -1;
    // Widened before the shift, as a 32-bit value can't be shifted by 32: high 1 and low 5 give
    // 4294967301.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

} // namespace

void checkFileSpace(const std::wstring &workDir)
{
    const std::wstring path = workDir + L"\\staged 文件.dll";
    const char bytes[] = "longer than what follows";
    check(writeFile(path, bytes, sizeof bytes), "file to allocate written");
    // Grows the file from 25 bytes to 3145733; the odd 5 would expose a length rounded up to whole
    // blocks.
    const bool allocated = zev::native::allocateFile(path, 3 * 1024 * 1024 + 5);
    const long long length = fileLength(path);
    check(allocated && length == 3 * 1024 * 1024 + 5, "file allocated to its length",
          std::to_string(length));
    check(zev::native::allocateFile(path, 0) && fileLength(path) == 0, "file allocated empty");
    check(!zev::native::allocateFile(workDir + L"\\missing.dll", 10),
          "a missing file is not created");
    ::DeleteFileW(path.c_str());
}

} // namespace wincheck
