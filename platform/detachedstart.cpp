#include "detachedstart.h"
#include "detachedstart_p.h"
#include "useraccount.h"

#include <QDir>
#include <QProcess>

namespace platform {

bool startDetachedForUser(const QString &program, const QStringList &arguments)
{
    const InvokingUserIds user = invokingUserIds();
    std::vector<std::wstring> native;
    native.reserve(size_t(arguments.size()));
    for (const QString &argument : arguments)
        native.push_back(argument.toStdWString());
    const std::wstring path = QDir::toNativeSeparators(program).toStdWString();
    if (user.elevated)
        return zev::native::startDetachedAsUser(path, native, user.uid);
    // Either way the program gets the caller's plain process state back,
    // not the one this process took on for its own work.
    return zev::native::startDetachedAsSelf(path, native)
           || QProcess::startDetached(program, arguments);
}

} // namespace platform
