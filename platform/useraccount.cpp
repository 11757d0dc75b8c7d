#include "useraccount.h"
#include "useraccount_p.h"

#include <QDir>

namespace platform {

QString userHomePath()
{
    const zev::native::InvokingUser user = zev::native::invokingUser();
    if (user.differsFromProcess && !user.home.empty()) {
        // Same form as QDir::homePath(): forward slashes, no trailing separator.
        QString home = QDir::fromNativeSeparators(QString::fromStdWString(user.home));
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

} // namespace platform
