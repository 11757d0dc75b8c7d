#pragma once

#include <string>

namespace zev::native {

// The account an elevated program works for. Windows elevates within the
// user's own profile, so nothing changes there. pkexec runs the program as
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

} // namespace zev::native
