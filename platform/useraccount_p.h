#pragma once

#include <string>

namespace zev::native {

// The account an elevated program works for. Windows elevates within the
// user's own account, unless an administrator answers the prompt for another
// user (see setRequestingAccount): then only the home differs. pkexec runs the program as
// root with HOME reset and the invoking user's id in PKEXEC_UID; the places
// shared with the unelevated updater must then come from that user.
struct InvokingUser
{
    bool differsFromProcess = false; // true only when elevated on the user's behalf
    unsigned uid = 0;
    unsigned gid = 0;
    std::wstring home; // empty: use the process's own home directory
};

InvokingUser invokingUser();

// The account that asked for an elevated run, as the updater names it on the
// install tool's command line. Windows: a user account's SID
// ("S-1-5-21-..."); when it is not the process's own (an administrator
// elevated it over the user's shoulder), invokingUser() gives that user's
// profile as home and the channel's objects grant that user their reading.
// False, and nothing kept, for anything else; always false on POSIX, where
// pkexec says who asked.
bool setRequestingAccount(const std::wstring &name);
// What setRequestingAccount kept, empty when nothing.
std::wstring requestingAccount();
// How this process names its own account for that (Windows: its user SID);
// empty on POSIX.
std::wstring ownAccountName();

} // namespace zev::native
