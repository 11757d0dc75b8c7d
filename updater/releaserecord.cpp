#include "tovrinupdater.h"

#include "places.h"
#include "statefile.h"
#include "updatelist.h"

#include <QDebug>
#include <QSaveFile>

// What the updater records of a release: the state file beside the wallet
// (the recorded release and its flags) and, once a release is staged whole,
// the update list in the staging directory that the install tool reads.

void TovrinUpdater::initStagingDir()
{
    stagingDir = places::stagingDir();
}

void TovrinUpdater::readLocalVersion()
{
    localVersion = StateFile(places::stateFilePath(walletDir)).version();
}

void TovrinUpdater::writeLocalVersion()
{
    StateFile(places::stateFilePath(walletDir)).setVersion(fileIndex.version);
}

void TovrinUpdater::setDownloadFlag()
{
    StateFile(places::stateFilePath(walletDir)).setDownloadFlag(true);
}

void TovrinUpdater::setUpdateFlag()
{
    StateFile(places::stateFilePath(walletDir)).setUpdateFlag(true);
}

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
