#include "tovrinupdater.h"

#include "fileversion.h"

QString TovrinUpdater::fileVersion(const QString &path)
{
    return platform::fileVersion(path);
}

QString TovrinUpdater::deviceMd5(QIODevice *)
{
    return {};
}

QString TovrinUpdater::fileMd5(const QString &)
{
    return {};
}

bool TovrinUpdater::checkMD5()
{
    return false;
}
