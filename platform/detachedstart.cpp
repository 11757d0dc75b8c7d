#include "detachedstart.h"
#include "detachedstart_p.h"
#include "useraccount.h"

#include <QDir>
#include <QProcess>

namespace platform {

bool startDetachedForUser(const QString &program, const QStringList &arguments)
{
    const InvokingUserIds user = invokingUserIds();
    if (!user.elevated) {
        // The last step of a run: the program inherits the caller's plain
        // state, not the one this process took on for its own work.
        zev::native::restoreCallerProcessState();
        return QProcess::startDetached(program, arguments);
    }
    std::vector<std::wstring> native;
    native.reserve(size_t(arguments.size()));
    for (const QString &argument : arguments)
        native.push_back(argument.toStdWString());
    return zev::native::startDetachedAsUser(QDir::toNativeSeparators(program).toStdWString(),
                                            native, user.uid);
}

} // namespace platform
