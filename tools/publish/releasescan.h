#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

struct ReleaseFile
{
    QString relativePath; // "/"-separated, below the release directory
    QString absolutePath;
    qint64 size = 0;
};

struct ReleaseScan
{
    QVector<ReleaseFile> files; // the wallet files to list, in path order
    QString updaterPath;        // RELEASE_DIR/ZEVUpdate.exe when present
    QStringList skipped;        // top-level programs left out of the list
    QStringList refusals;       // "<path>: <reason>", one per refused entry
};

// Walks `releaseDir` and sorts its entries into wallet files, the programs
// that travel another road, and names that cannot be published.
ReleaseScan scanRelease(const QString &releaseDir, const QString &filesUrl, bool packagesAtTop);
