#pragma once

#include <string>

namespace zev::native {

// Fails, without touching it, when `to` exists; `error` then says why.
bool copyFile(const std::wstring &from, const std::wstring &to, std::wstring &error);

// Writes back what is cached for the file system holding `directory`.
bool flushToDisk(const std::wstring &directory);

} // namespace zev::native
