#include "tovrinupdater.h"

#include "filedigest.h"
#include "fileversion.h"

QString TovrinUpdater::fileVersion(const QString &path)
{
    return platform::fileVersion(path);
}

QString TovrinUpdater::deviceMd5(QIODevice *device)
{
    return filedigest::deviceMd5(device);
}

QString TovrinUpdater::fileMd5(const QString &path)
{
    return filedigest::fileMd5(path);
}

bool TovrinUpdater::checkMD5()
{
    return false;
}
