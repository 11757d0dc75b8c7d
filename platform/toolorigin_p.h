#pragma once

#include <string>

namespace zev::native {

// True when this process runs elevated (Windows: within its account; POSIX:
// as root) and its executable or the folder holding it may be changed by an
// account other than the administrators (root); `why` names the file and
// the reason.
bool elevatedFromChangeableOrigin(std::wstring &why);

// True when accounts other than the administrators (POSIX: root) may change
// `folder`, or rename or replace a folder above it; `why` names which and why.
bool folderChangeableByOthers(const std::wstring &folder, std::wstring &why);

// The same for the program file `program` itself, then its folder.
bool programChangeableByOthers(const std::wstring &program, std::wstring &why);

} // namespace zev::native
