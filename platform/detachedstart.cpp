#include "detachedstart.h"
#include "detachedstart_p.h"
#include "useraccount.h"

#include <QDir>
#include <QProcess>

namespace platform {

bool startDetachedForUser(const QString &program, const QStringList &arguments)
{
    const InvokingUserIds user = invokingUserIds();
    if (!user.elevated)
        return QProcess::startDetached(program, arguments);
    std::vector<std::wstring> native;
    native.reserve(size_t(arguments.size()));
    for (const QString &argument : arguments)
        native.push_back(argument.toStdWString());
    return zev::native::startDetachedAsUser(QDir::toNativeSeparators(program).toStdWString(),
                                            native, user.uid);
}

} // namespace platform
