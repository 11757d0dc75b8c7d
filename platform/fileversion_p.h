#pragma once

#include <string>

namespace zev::native {

// FileVersion text of the file's version resource; empty when there is none.
std::wstring fileVersion(const std::wstring &path);

// The same, read from a file already open for reading (a POSIX descriptor or
// a Win32 handle), by the portable reader: nothing is looked up by path.
#ifdef _WIN32
std::wstring fileVersionOfOpenFile(void *handle);
#else
std::wstring fileVersionOfOpenFile(int fd);
#endif

} // namespace zev::native
