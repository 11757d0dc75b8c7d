#pragma once

#include <string>

namespace zev::native {

// POSIX file names are bytes; ours are always UTF-8.
std::string toUtf8(const std::wstring &text);
std::wstring fromUtf8(const std::string &bytes);

} // namespace zev::native
