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
    // Truncated: an old list that could not be removed must not leave its
    // tail behind the new text.
    if (file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        file.write(encodeUpdateList({fileIndex.version, plan.pendingFiles(fileIndex)}));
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
