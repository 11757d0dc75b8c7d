/*
 * Hands the path over with native separators; an empty native result stays an empty text.
 */
#include "fileversion.h"
#include "fileversion_p.h"

#include <QDir>

namespace platform {

QString fileVersion(const QString &path)
{
    return QString::fromStdWString(
        zev::native::fileVersion(QDir::toNativeSeparators(path).toStdWString()));
}

} // namespace platform
