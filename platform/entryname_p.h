#pragma once

#include <string>

namespace zev::native {

// Whether one component of a relative path names exactly the entry that a
// system call will reach. C interfaces stop at a NUL, so "..\0" is ".." to
// them; Windows drops trailing dots and spaces, reads "a:b" as a stream and
// "NAME~1.EXE" as another file's short name. Such names are refused
// everywhere they enter, on both systems alike, so a release behaves the
// same wherever it is installed.
bool isPlainEntryName(const std::wstring &name);

} // namespace zev::native
