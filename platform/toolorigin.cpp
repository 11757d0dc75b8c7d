/*
 * Adapts the native origin checks to Qt strings and reverses their sense: native true means
 * changeable by others, while true here means the program may be used.
 */
#include "toolorigin.h"
#include "toolorigin_p.h"

#include <QDir>

namespace platform {

bool ownOriginTrusted(QString &why)
{
    std::wstring reason;
    if (!zev::native::elevatedFromChangeableOrigin(reason))
        return true;
    why = QString::fromStdWString(reason);
    return false;
}

bool mayElevate(const QString &program, QString &why)
{
    std::wstring reason;
    // The Windows check splits the path at backslashes only, so Qt's forward slashes must be
    // converted first.
    if (!zev::native::programChangeableByOthers(QDir::toNativeSeparators(program).toStdWString(),
                                                reason))
        return true;
    why = QString::fromStdWString(reason);
    return false;
}

} // namespace platform
