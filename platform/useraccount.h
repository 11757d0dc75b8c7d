#pragma once

#include <QString>
#include <QStringList>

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

// Whether this process runs with an elevated token within its own account
// (Windows); never on POSIX, where elevation changes the account. Such a
// process cannot take the user's rights for the user's files.
bool elevatedWithinAccount();

// The install tool's option that names the account asking for the install
// ("--for=" and, on Windows, that account's SID): what the updater adds to
// the tool's command line. Empty where the system says who asked (POSIX).
QString requestingAccountArgument();
// Takes every such option out of `arguments`, wherever it stands, and keeps
// the account it names for the run. False when one is there and does not
// name a user account (then the run must not go on).
bool takeRequestingAccount(QStringList &arguments);
// Whether `argument` is that option (whatever account it names).
bool isRequestingAccountOption(const QString &argument);

} // namespace platform
