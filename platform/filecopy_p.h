#pragma once

#include <string>

namespace zev::native {

// Fails, without touching it, when `to` exists; `error` then says why.
bool copyFile(const std::wstring &from, const std::wstring &to, std::wstring &error);

// Writes back what is cached for the file system holding `directory`.
bool flushToDisk(const std::wstring &directory);

#ifdef _WIN32
// Writes back every file below `directory`, one by one, without following
// reparse points; what flushToDisk falls back to when the volume cannot be
// opened (that needs an administrator). False when a file could not be.
bool flushFiles(const std::wstring &directory);
#endif

} // namespace zev::native
