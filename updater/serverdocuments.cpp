#include "serverdocuments.h"
#include "tovrinupdater.h"

ServerManifest readManifest(const QJsonObject &)
{
    return {};
}

ServerFileIndex readFileIndex(const QJsonObject &)
{
    return {};
}

bool hasSafePaths(const ServerFileIndex &)
{
    return false;
}

void TovrinUpdater::readServerDocument() {}
