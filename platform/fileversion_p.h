#pragma once

#include <string>

namespace zev::native {

// FileVersion text of the file's version resource; empty when there is none.
std::wstring fileVersion(const std::wstring &path);

} // namespace zev::native
