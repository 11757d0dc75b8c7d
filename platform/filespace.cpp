/*
 * Filters out negative sizes and empty ranges before the native calls, which then get paths with
 * native separators.
 */
#include "filespace.h"
#include "filespace_p.h"

#include <QDir>

namespace platform {

bool allocateFile(const QString &path, qint64 size)
{
    return size >= 0 &&
           zev::native::allocateFile(QDir::toNativeSeparators(path).toStdWString(), size);
}

void releaseMappedPages(const void *address, qint64 length)
{
    // A null address or a length of zero or less does nothing.
    if (address && length > 0)
        zev::native::releaseMappedPages(const_cast<void *>(address), length);
}

} // namespace platform
