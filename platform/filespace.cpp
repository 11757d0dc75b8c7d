#include "filespace.h"
#include "filespace_p.h"

#include <QDir>

namespace platform {

bool allocateFile(const QString &path, qint64 size)
{
    return size >= 0 &&
           zev::native::allocateFile(QDir::toNativeSeparators(path).toStdWString(), size);
}

} // namespace platform
