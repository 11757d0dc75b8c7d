/*
 * Passes the path on with native separators and returns the native writer's result unchanged.
 */
#include "exeresource.h"
#include "exeresource_p.h"

#include <QDir>

namespace platform {

bool writeExeResource(quint16 id, const QString &path)
{
    return zev::native::writeExeResource(id, QDir::toNativeSeparators(path).toStdWString());
}

} // namespace platform
