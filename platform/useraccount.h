#pragma once

#include <QString>

namespace platform {

// The home directory of the user this process works for: the invoking user's
// when elevated on their behalf, otherwise QDir::homePath().
QString userHomePath();

// Whether this process runs elevated for another account, and that account's ids.
struct InvokingUserIds
{
    bool elevated = false;
    unsigned uid = 0;
    unsigned gid = 0;
};
InvokingUserIds invokingUserIds();

} // namespace platform
