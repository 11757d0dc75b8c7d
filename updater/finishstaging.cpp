#include "tovrinupdater.h"

#include "places.h"
#include "updatelist.h"

#include <QFile>

void TovrinUpdater::writeUpdateList()
{
    const QString path = stagingDir + QLatin1Char('/') + places::updateListFileName;
    if (QFile::exists(path))
        QFile::remove(path);
    QFile file(path);
    if (file.open(QIODevice::ReadWrite)) {
        file.write(encodeUpdateList({fileIndex.version, pendingFiles}));
        file.close();
    }
}

void TovrinUpdater::finishStaging()
{
    writeUpdateList();
    writeLocalVersion();
    setDownloadFlag();
    notifyUpdateReady();
}
