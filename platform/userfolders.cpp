/*
 * Passes the native log folder on as a QString with forward slashes; empty stays empty.
 */
#include "userfolders.h"
#include "userfolders_p.h"

#include <QDir>

namespace platform {

QString updaterLogDir()
{
    return QDir::fromNativeSeparators(QString::fromStdWString(zev::native::updaterLogDir()));
}

} // namespace platform
