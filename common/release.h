#pragma once

#include "filepatches.h"
#include "updatefileentry.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// One release as the server publishes it: the manifest "config.json" and the
// file index "file_index.json", read and written here and nowhere else, with
// the names of the packages and where each file lies once staged. The
// publisher writes these documents with the writers below, the updater and
// the install tool read them with the readers; a member added here is added
// for all three.

// Whether a file of the release is a program, installed executable. Signed
// with the rest, this decides the installed mode; a zip's attributes and a
// staged file's mode never do. Indexes published before it was written
// leave it unstated.
enum class FileMode : quint8 { Unstated, Plain, Program };

// "config.json": the updater program the server offers and where the file index lies.
struct ServerManifest
{
    QString updateVersion;
    QString updateUrl;
    QString updateSystemName; // empty when the release offers no updater
    QString updateSystemMd5;  // of the updater program itself, not of its package
    QString updateIndexFile;
    // Only signed manifests give these (see releasesignature.h).
    QString updateSystemSha256;
    QString expires;
    qint64 updateSystemPackageSize = -1; // -1: not given
    qint64 updateSystemSize = -1;        // of the program itself; -1: not given
    // The release it was published with ("release"): an updater offered by
    // a manifest older than what is installed is a replay. Manifests
    // published before it was written have none.
    QString release;
    // The share of wallets this release is offered to, 0 to 100 ("rollout");
    // 0 halts it. Manifests published before it was written state none and
    // offer their release to all.
    int rollout = rolloutUnstated;
    // The channel it was published in ("channel"); empty: not stated, which
    // is the stable channel.
    QString channel;

    static constexpr int rolloutUnstated = -1;
    static constexpr int rolloutUnreadable = -2; // given, but not a whole number 0..100

    // Whether the manifest offers an updater at all.
    bool offersUpdater() const { return !updateSystemMd5.isEmpty(); }
    bool operator==(const ServerManifest &other) const;
};

// "file_index.json": one release of the wallet. The vectors line up with
// `fileList`, one element per entry, whatever the document gave.
struct ServerFileIndex
{
    QString version;
    QString updateUrl;
    UpdateFileList fileList;
    // Only signed indexes give "expires", each entry's "sha256", "size" and
    // "package_size".
    QString expires;
    QStringList fileSha256;
    QVector<qint64> filePackageSize; // -1 where not given
    QVector<qint64> fileSize;        // of the file itself; -1 where not given
    // "program" (true or false; absent: unstated).
    QVector<FileMode> fileMode;
    // Each entry's "patches"; empty where none are offered or the member
    // was unreadable ("<file name>: why" in `patchRefusals` then).
    QVector<filepatches::FilePatches> filePatches;
    QStringList patchRefusals;
    // Like the manifest's "channel": a mirror may serve another channel's
    // signed index under this channel's manifest.
    QString channel;

    // Appends an entry with all its members.
    void append(const UpdateFileEntry &entry, const QString &sha256 = QString(),
                qint64 packageSize = -1, qint64 size = -1, FileMode mode = FileMode::Unstated,
                const filepatches::FilePatches &patches = {});
    bool operator==(const ServerFileIndex &other) const;
};

// What the install tool records in its own place once it has installed a
// release: which one, and the updater it last put in place (by the release
// of the manifest that offered it). Neither the user nor the wallet folder
// can change it; "version.ini" stays for the programs that read it.
struct InstalledRecord
{
    QString release;        // release number of the last install; empty: none
    QString updaterRelease; // "release" of the manifest whose updater was put in place
    QString updaterMd5;
    QString updaterVersion;

    bool operator==(const InstalledRecord &other) const;
};

namespace releasemodel {

// The name of the one updater program a manifest may offer: the install tool
// puts only this file in place of the updater.
QString updaterName();

// Exact forms, as the publisher writes them: lower-case hex.
bool isMd5Text(const QString &text);
bool isSha256Text(const QString &text);

// "<file name>.<md5>.zip": a package's path below the files URL.
QString packageName(const QString &fileName, const QString &md5);
// The file a package holds, from the package's name or path: the name
// without "." + md5 + ".zip"; empty when it does not end so.
QString unpackedNameOf(const QString &packageName);
// The file a patch makes, from the patch's name or path; likewise.
QString patchedNameOf(const QString &patchName);
// Whether a package or patch name comes out of its URL below `filesUrl` as
// it went in: one whose escapes decode to something else would be fetched
// from one place and staged (and installed) as another.
bool survivesUrl(const QString &filesUrl, const QString &name);
// The updater's package below the manifest's URL.
QString updaterPackageName(const ServerManifest &manifest);

// The channel a wallet follows when its configuration names none, and the
// one a document that states none was published in.
QString stableChannel();
// A channel name becomes a directory of the server tree and part of every
// URL below it: one plain path component of lower-case letters, digits, "-"
// and "_", starting with a letter or digit, at most 32 characters. Nothing
// else is a channel, so no spelling can reach another folder or alias one
// on a file system that ignores case.
bool isChannelName(const QString &name);
// The channel a document or a configuration states: stable when empty.
QString channelOf(const QString &stated);
// The share of wallets a manifest offers its release to: 100 when unstated.
int rolloutShare(const ServerManifest &manifest);

// Where a listed file lies in the staging directory: "<release>/<file name>".
QString stagedFileName(const QString &release, const QString &fileName);

// What `previous` listed and `next` does not, each name once, in the order
// `previous` gave them: the files a release drops. Names that break the
// path rules are left out.
QStringList droppedFileNames(const ServerFileIndex &previous, const ServerFileIndex &next);

} // namespace releasemodel

// The documents are a few kilobytes; a body far beyond that is not one of
// them and is not read into memory.
constexpr qint64 maxDocumentBytes = 16 * 1024 * 1024;

// The record, as the tool keeps it; false when `bytes` are not one.
QByteArray installedRecordDocument(const InstalledRecord &record);
bool readInstalledRecord(const QByteArray &bytes, InstalledRecord &record);

// Readers: a member that is missing or of another type reads as empty.
ServerManifest readManifest(const QJsonObject &object);
ServerFileIndex readFileIndex(const QJsonObject &object);
// The same from a document's bytes; false when they are not a JSON object.
bool readManifest(const QByteArray &bytes, ServerManifest &manifest);
bool readFileIndex(const QByteArray &bytes, ServerFileIndex &index);

// Writers: indented JSON, members sorted by name, so equal input gives equal
// bytes. Members without a value (an empty text, a size of -1, no patches,
// an unstated mode) are left out, so a document without them is what it always was.
QByteArray manifestDocument(const ServerManifest &manifest);
QByteArray fileIndexDocument(const ServerFileIndex &index);

// Whether the release number, every file name and every digest may become
// part of a staging path.
bool hasSafePaths(const ServerFileIndex &index);

// Why a document cannot be used at all, for the log; empty when it can.
// Digests must have their exact form wherever they are given (a "hash" of
// 32 lower-case hex digits, a SHA-256 of 64); a manifest that offers an
// updater names it "ZEVUpdate.exe"; a rollout is a whole number from 0 to
// 100 and a channel a channel name where either is given.
QString manifestRefusal(const ServerManifest &manifest);
QString fileIndexRefusal(const ServerFileIndex &index);

// Why a signed document's "expires" does not let it be used at `now`, for
// the log; empty when it may. A signed document must expire: one that never
// did could be replayed for ever. Only the form the publisher writes, a UTC
// time to the second ("2026-01-31T12:00:00Z"), is read.
QString expiryRefusal(const QString &expires, const QDateTime &now);

// What a signed document must also satisfy: an "expires" after `now`; for a
// file index, a SHA-256 for every entry. Returns the complaint for the log, or an
// empty text.
QString signedManifestRefusal(const ServerManifest &manifest, const QDateTime &now);
QString signedFileIndexRefusal(const ServerFileIndex &index, const QDateTime &now);

// What a signed manifest must give before its updater is fetched: the
// SHA-256 and size of the program and the size of its package, so that the
// download has a bound. Manifests that offer an updater nobody needs may
// lack them (an older publisher wrote none).
QString unsizedUpdaterRefusal(const ServerManifest &manifest);
