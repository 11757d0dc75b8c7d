#include "tovrinupdater.h"

bool TovrinUpdater::createUpdateFile()
{
    return false;
}

bool TovrinUpdater::extractUpdateFile()
{
    return false;
}
