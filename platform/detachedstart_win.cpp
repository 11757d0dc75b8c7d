#include "detachedstart_p.h"

namespace zev::native {

// Elevation on Windows stays within the user's own account, so an elevated
// process never works on another account's behalf and never gets here.
bool startDetachedAsUser(const std::wstring &, const std::vector<std::wstring> &, unsigned)
{
    return false;
}

bool startDetachedAsSelf(const std::wstring &, const std::vector<std::wstring> &)
{
    return false;
}

// A program started by ShellExecuteEx gets a fresh start-up state from the
// system; nothing of the caller's needs keeping or giving back.
void keepHandOnInput() {}
void saveCallerProcessState() {}
void restoreCallerProcessState() {}
void restoreDefaultSignals() {}

} // namespace zev::native
