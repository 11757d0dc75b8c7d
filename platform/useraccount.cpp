/*
 * Tells for whom the process works by passing native answers on in Qt types, and carries the
 * requesting account across an elevation as a command-line option. On Windows,
 * takeRequestingAccount() has to run before userHomePath() for that account's home to be used.
 */
#include "useraccount.h"
#include "detachedstart_p.h"
#include "useraccount_p.h"

#include <QDir>

namespace platform {

QString userHomePath()
{
    const zev::native::InvokingUser user = zev::native::invokingUser();
    if (!user.home.empty()) {
        // Same form as QDir::homePath(): forward slashes, no trailing separator.
        QString home = QDir::fromNativeSeparators(QString::fromStdWString(user.home));
        // "/home/ann//" becomes "/home/ann"; the size test keeps "/" itself from becoming empty.
        while (home.size() > 1 && home.endsWith(QLatin1Char('/')))
            home.chop(1);
        return home;
    }
    return QDir::homePath();
}

InvokingUserIds invokingUserIds()
{
    const zev::native::InvokingUser user = zev::native::invokingUser();
    return {user.differsFromProcess, user.uid, user.gid};
}

bool elevatedWithinAccount()
{
    return zev::native::elevatedWithinAccount();
}

namespace {
const QString requestingOption = QStringLiteral("--for=");
}

QString requestingAccountArgument()
{
    const std::wstring own = zev::native::ownAccountName();
    // An unknown account gives no argument at all, as takeRequestingAccount() would refuse a bare
    // "--for=".
    return own.empty() ? QString() : requestingOption + QString::fromStdWString(own);
}

bool isRequestingAccountOption(const QString &argument)
{
    return argument.startsWith(requestingOption);
}

// Having no such option is success and leaves the native side untouched. A bare "--for=" still
// counts as one and fails, as any such option does on POSIX.
bool takeRequestingAccount(QStringList &arguments)
{
    QStringList named;
    // Backwards, so that takeAt() shifts only arguments already looked at.
    for (int i = arguments.size() - 1; i >= 0; --i) {
        if (arguments[i].startsWith(requestingOption))
            named << arguments.takeAt(i).mid(requestingOption.size());
    }
    // Two accounts named is no account named.
    return named.isEmpty() ||
           (named.size() == 1 && zev::native::setRequestingAccount(named[0].toStdWString()));
}

} // namespace platform
