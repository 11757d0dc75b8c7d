/*
 * Reads and writes the wallet's state file and decides whether this run may go on, by the
 * configured channel and the manifest's rollout share. The recorded version and the channel must
 * be read first: isOfferedHere() compares with localVersion, and loadServerDocument() refuses
 * documents whose channel differs from walletChannel.
 */
#include "tovrinupdater.h"

#include "places.h"
#include "release.h"
#include "rollout.h"
#include "statefile.h"
#include "versioncompare.h"
#include "walletconfig.h"

#include <QDebug>
#include <QFile>

void TovrinUpdater::initStagingDir()
{
    stagingDir = places::stagingDir();
}

void TovrinUpdater::readLocalVersion()
{
    localVersion = StateFile(places::stateFilePath(walletDir)).version();
}

// Changes the file only; localVersion keeps the release read earlier. finishStaging() calls this
// after the update list is written, so a failed list leaves the old record.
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

bool TovrinUpdater::readWalletChannel()
{
    QByteArray bytes;
    QFile config(walletConfigPath);
    if (!walletConfigPath.isEmpty() && config.open(QIODevice::ReadOnly))
        bytes = config.read(maxDocumentBytes);
    const QString named = walletconfig::channelIn(bytes);
    // Set even when the name is refused below, so the caller must heed the result.
    walletChannel = releasemodel::channelOf(named);
    if (named.isEmpty() || releasemodel::isChannelName(named))
        return true;
    // It becomes part of every URL the updater asks for.
    qDebug() << "channel refused" << named << "is no channel name";
    return false;
}

bool TovrinUpdater::isOfferedHere() const
{
    // With release 5 recorded, a manifest for 5 at share 30 passes without a rollout number, while
    // 6 depends on this wallet's place. Share 0 fails both.
    const int share = releasemodel::rolloutShare(manifest);
    if (share >= 100)
        return true;
    const quint32 release = versioncompare::releaseNumber(manifest.release);
    // Nothing new for this wallet: the file index says so as always.
    if (release <= versioncompare::releaseNumber(localVersion) && share > 0)
        return true;
    bool kept = false;
    const QByteArray number = rollout::installationNumber(places::rolloutNumberPath(), &kept);
    // Only logged: the number still decides this run.
    if (!kept)
        qDebug() << "rollout number not kept" << places::rolloutNumberPath();
    if (share > 0 && rollout::isOffered(rollout::placeOf(number, release), share))
        return true;
    qDebug().noquote() << QStringLiteral("release %1 not yet offered to this wallet (rollout %2 %)")
                              .arg(manifest.release)
                              .arg(share);
    return false;
}
