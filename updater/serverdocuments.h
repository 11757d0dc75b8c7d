#pragma once

#include "filepatches.h"
#include "updatefileentry.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// "config.json": the updater program the server offers and where the file index lies.
struct ServerManifest
{
    QString updateVersion;
    QString updateUrl;
    QString updateSystemName;
    QString updateSystemMd5;
    QString updateIndexFile;
    // Only signed manifests give these (see releasesignature.h).
    QString updateSystemSha256;
    QString expires;
    qint64 updateSystemPackageSize = -1; // -1: not given
};

// "file_index.json": one release of the wallet.
struct ServerFileIndex
{
    QString version;
    QString updateUrl;
    UpdateFileList fileList;
    // Only signed indexes give these: "expires", and each entry's "sha256"
    // at the entry's position.
    QString expires;
    QStringList fileSha256;
    QVector<qint64> filePackageSize; // -1 where not given
    // Each entry's "patches", at the entry's position; empty where none are
    // offered or the member was unreadable ("<file name>: why" in
    // `patchRefusals` then).
    QVector<filepatches::FilePatches> filePatches;
    QStringList patchRefusals;
};

// The documents are a few kilobytes; a body far beyond that is not one of
// them and is not read into memory.
constexpr qint64 maxDocumentBytes = 16 * 1024 * 1024;

ServerManifest readManifest(const QJsonObject &object);
ServerFileIndex readFileIndex(const QJsonObject &object);

// Whether the release number, every file name and every digest may become
// part of a staging path.
bool hasSafePaths(const ServerFileIndex &index);

// What a signed document must also satisfy: an "expires" that is a UTC
// time after `now`; for a file index, a SHA-256 (64 lower-case hex
// digits) for every entry. Returns the complaint for the log, or an empty
// text.
QString signedManifestRefusal(const ServerManifest &manifest, const QDateTime &now);
QString signedFileIndexRefusal(const ServerFileIndex &index, const QDateTime &now);
