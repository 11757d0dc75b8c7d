#include "tovrinupdater.h"

#include "places.h"
#include "updatelist.h"

#include <QDebug>
#include <QSaveFile>

bool TovrinUpdater::writeUpdateList()
{
    const QString path = stagingDir + QLatin1Char('/') + places::updateListFileName;
    // Written beside its place and renamed over it: the install tool finds
    // the old list or the new one, never a part of either.
    QSaveFile file(path);
    const QByteArray bytes = encodeUpdateList({fileIndex.version, plan.pendingFiles(fileIndex)});
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    qDebug() << "list fail" << path << file.errorString();
    return false;
}

bool TovrinUpdater::finishStaging()
{
    // Nothing is recorded for a list the tool cannot read: the release is
    // fetched again by the next run instead of counting as installed.
    if (!writeUpdateList())
        return false;
    writeLocalVersion();
    setDownloadFlag();
    notifyUpdateReady();
    return true;
}
