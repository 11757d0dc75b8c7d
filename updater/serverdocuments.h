#pragma once

#include "updatefileentry.h"

#include <QJsonObject>
#include <QString>

// "config.json": the updater program the server offers and where the file index lies.
struct ServerManifest
{
    QString updateVersion;
    QString updateUrl;
    QString updateSystemName;
    QString updateSystemMd5;
    QString updateIndexFile;
};

// "file_index.json": one release of the wallet.
struct ServerFileIndex
{
    QString version;
    QString updateUrl;
    UpdateFileList fileList;
};

ServerManifest readManifest(const QJsonObject &object);
ServerFileIndex readFileIndex(const QJsonObject &object);

// Whether the release number, every file name and every digest may become
// part of a staging path.
bool hasSafePaths(const ServerFileIndex &index);
