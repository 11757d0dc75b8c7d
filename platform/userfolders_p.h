#pragma once

#include <string>

namespace zev::native {

// The updater's log folder below the user's own folders, with forward
// slashes where the system allows them; empty when it cannot be found.
std::wstring updaterLogDir();

} // namespace zev::native
