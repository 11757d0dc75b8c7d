/*
 * Declares the lookup on wide strings; an empty result names no package.
 */
#pragma once

#include <string>

namespace zev::native {

std::wstring owningPackage(const std::wstring &path);

} // namespace zev::native
