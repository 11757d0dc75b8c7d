#pragma once

#include <string>

namespace zev::native {

// True when this process runs elevated within its account (Windows) and its
// executable or the folder holding it may be changed by an account other
// than the administrators; `why` names the file and the reason. False on
// POSIX.
bool elevatedFromChangeableOrigin(std::wstring &why);

// True when accounts other than the administrators may change `folder`, or
// rename or replace a folder above it (Windows); `why` names which and why.
// False on POSIX.
bool folderChangeableByOthers(const std::wstring &folder, std::wstring &why);

} // namespace zev::native
