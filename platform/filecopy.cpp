/*
 * Converts paths and error texts between Qt and the native copy and flush calls, and refuses an
 * existing destination before the native copy is tried.
 */
#include "filecopy.h"
#include "filecopy_p.h"

#include <QDir>
#include <QFile>

namespace platform {

bool copyFile(const QString &from, const QString &to, QString *errorText)
{
    QString reason;
    std::wstring nativeReason;
    if (QFile::exists(to))
        reason = QStringLiteral("Destination file exists");
    else if (zev::native::copyFile(QDir::toNativeSeparators(from).toStdWString(),
                                   QDir::toNativeSeparators(to).toStdWString(), nativeReason))
        return true;
    else
        reason = QString::fromStdWString(nativeReason);
    // Reached only on failure: a successful copy returns earlier and leaves errorText as it was.
    if (errorText)
        *errorText = reason;
    return false;
}

bool flushToDisk(const QString &directory)
{
    return zev::native::flushToDisk(QDir::toNativeSeparators(directory).toStdWString());
}

} // namespace platform
