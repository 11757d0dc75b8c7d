#include "tovrinupdater.h"

#include "updatebaseurl.h"

void TovrinUpdater::requestManifest()
{
    if (stagingDir.isEmpty())
        initStagingDir();
    readLocalVersion();
    emit sysFinished();
}

void TovrinUpdater::requestFileIndex()
{
    if (stagingDir.isEmpty())
        initStagingDir();
    readLocalVersion();
    emit sysFinished();
}

void TovrinUpdater::httpFinished() {}

void TovrinUpdater::findNextPendingFile() {}
