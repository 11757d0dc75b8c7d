/*
 * Converts the path to native separators and a wide string for the platform's lookup.
 */
#include "packageowner.h"
#include "packageowner_p.h"

#include <QDir>

namespace platform {

QString owningPackage(const QString &path)
{
    return QString::fromStdWString(
        zev::native::owningPackage(QDir::toNativeSeparators(path).toStdWString()));
}

} // namespace platform
