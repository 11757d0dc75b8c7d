/*
 * Judges an installed file by its version when it has one, and otherwise fetches its MD5 and
 * compares that regardless of letter case.
 */
#include "installedcopy.h"

#include "versioncompare.h"

bool isInstalledCopyCurrent(const UpdateFileEntry &entry, const QString &installedVersion,
                            const std::function<QString()> &installedMd5)
{
    if (!installedVersion.isEmpty())
        return versioncompare::compare(installedVersion, entry.version) >= 0;
    const QString digest = installedMd5();
    return !digest.isEmpty() && digest.compare(entry.hash, Qt::CaseInsensitive) == 0;
}
