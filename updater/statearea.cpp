#include "tovrinupdater.h"

#include "places.h"
#include "statefile.h"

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
