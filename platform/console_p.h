#pragma once

#include <string>

namespace zev::native {

// Writes `text` to standard output (`error`: standard error), or, where the
// process has none, to its parent's console. False when it reached nothing.
bool printToConsole(const std::wstring &text, bool error);

} // namespace zev::native
