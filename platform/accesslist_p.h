#pragma once

#include <string>

// Win32 only: who may change a file or folder, read from its access list.
namespace zev::native {

// Whether nobody but the administrators may change the file or folder
// behind `handle` (opened with READ_CONTROL): it is owned by the
// administrators, SYSTEM or TrustedInstaller, and no entry of its access
// list lets anyone else write it, add to it, delete it or change its rights
// or owner, not even an entry that only what is made inside it inherits.
// Deny entries are not weighed: a grant to another account counts as
// theirs. `why` names the first thing found, for the log.
//
// With `onlyRemoval`, adding entries does not count: what is weighed is
// whether someone else may rename or remove it or what is in it, or change
// its rights, by the entries that apply to it now (the folders above a
// program, which anyone may add to).
bool onlyAdministratorsMayChange(void *handle, std::wstring &why, bool onlyRemoval = false);

} // namespace zev::native
