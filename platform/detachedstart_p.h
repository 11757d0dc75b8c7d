#pragma once

#include <string>
#include <vector>

namespace zev::native {

// Starts `program` (a full path) with `arguments` as the account `uid`, not as
// a child of this process, with that account's groups, HOME, USER and LOGNAME,
// and without PKEXEC_UID. False when it did not start; it then never ran under
// any account. Only for a process elevated on that account's behalf.
bool startDetachedAsUser(const std::wstring &program, const std::vector<std::wstring> &arguments,
                         unsigned uid);

} // namespace zev::native
