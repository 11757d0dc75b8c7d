#pragma once

#include "serverdocuments.h"

#include <QString>
#include <QUrl>
#include <QVector>

// What one transfer of a check is, fixed when it is asked for: arrivals,
// size caps, digest checks and retries read it, instead of working it out
// again from the URL.
struct Request
{
    enum Kind {
        Signature,      // the detached signature of the document that follows it
        Manifest,       // "config.json"
        UpdaterPackage, // the updater's own package
        FileIndex,      // "file_index.json"
        ListedPackage,  // the package of one entry of the file index
        ListedPatch,    // a patch from the installed file of one entry to the listed one
    };

    Kind kind = Manifest;
    QUrl url;
    QString stagedPath;    // where the body is written; empty: nowhere it may go
    int entry = -1;        // position in the file index, for a listed package or patch
    qint64 sizeLimit = -1; // bytes the body may have; -1: no limit
    int patch = -1;        // which of the entry's offered patches, for a listed patch

    bool isPackage() const { return kind == UpdaterPackage || kind == ListedPackage; }
    // What an earlier run left of it is continued rather than fetched anew.
    bool isResumable() const { return isPackage() || kind == ListedPatch; }
};

// What is known of one file of the release before anything is fetched.
struct LocalFacts
{
    QString installedVersion; // of the installed file's version resource; may be empty
    // Of the installed file, only where it has no version or where the index
    // offers patches for it (a patch is chosen by the file it starts from).
    QString installedMd5;
    bool stagedIntact = false; // an earlier run left it unpacked with the listed digests
};

// One entry of the file index that differs from the installed file.
struct PlannedFile
{
    int entry = -1;
    bool staged = false; // already unpacked in the staging directory: not fetched
    int patch = -1;      // the entry's offered patch from the installed file; -1: none
};

// What a check does once the file index has arrived: the entries that
// differ from the installed files, in the index's order, each once.
struct DownloadPlan
{
    QVector<PlannedFile> files;
    // The update list: each planned entry once, in the same order.
    UpdateFileList pendingFiles(const ServerFileIndex &index) const;
};

// Decides from the file index and the facts of each entry (`facts` lines up
// with `index.fileList`). An installed file with a version resource is
// judged by its version alone, else by its MD5 compared exactly. A file that
// differs is fetched as the patch whose "from" is its installed MD5, when
// the index offers one.
DownloadPlan planDownloads(const ServerFileIndex &index, const QVector<LocalFacts> &facts);

// Where a transfer of `url` lands: `stagingDir`, "/<release>/" ("/" before
// a release is known) and the URL's path less as many characters as the
// base URL's path has. Empty when the decoded result would leave the
// staging directory.
QString stagedPathFor(const QString &stagingDir, const QString &release, const QUrl &url,
                      const QUrl &baseUrl);

// Whether `path`, cleaned, lies below `stagingDir`. Paths come from server
// texts, decoded: "%2e%2e" in a file name or ".." in an update URL turns
// into a parent step even though the names passed the path rules.
bool isInsideStaging(const QString &path, const QString &stagingDir);

// A package's unpacked file: its staged path without "." + digest + ".zip".
QString unpackedPathOf(const QString &stagedPackagePath);
// A patch's result, where the package's unpacked file would be: its staged
// path without "." + from digest + "." + digest + ".zst".
QString patchedPathOf(const QString &stagedPatchPath);
