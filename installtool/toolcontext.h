#pragma once

#include "releasesignature.h"
#include "safedir.h"
#include "statefile.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// The install tool's process-wide paths and open directories, set once at
// start-up. What one step finds (the list, the signed digests, the backup
// records) is handed to the next by the mode that runs them.
//
// The tool runs with more rights than the user it works for. It acts only
// on the directory that holds its own executable, reaches the user's staging
// area with the user's rights, and keeps its backups and journal in a place
// of its own that no other account can write. Every file step starts from
// one of the directories opened here; no link is followed.
struct ToolContext
{
    QString walletDir;        // as given on the command line; the tool's own directory
    QString ownDir;           // the directory of the tool's executable, resolved
    QString walletConfigPath;
    QString stagingDir;       // the user's staging directory, for messages
    QString placePath;        // the tool's own place for this wallet
    QString backupDir;        // its saved copies (placePath + "/" + backupFilesName), for messages
    // The install tool and the updater as they lie in the wallet directory:
    // apply mode replaces neither, under whatever name a list reaches them.
    QVector<platform::FileFacts> ownPrograms;
    // Built in; with any, only what the vendor signed is installed.
    releasesignature::PublicKeys publicKeys;

    platform::SafeDir wallet;
    platform::SafeDir place;       // backups below "files", the journal
    platform::SafeDir stagingParent; // the user's ".../AppData/Roaming"
    platform::SafeDir staging;     // the user's staging directory, when it exists
    platform::NewEntryRights walletRights;
    platform::NewEntryRights placeRights;

    bool actsForUser = false; // elevated on behalf of another account
    uint userId = 0;
    uint groupId = 0;
    uint stagedOwner = 0;     // who the staged files must belong to
};

// The folder of saved copies inside the tool's place.
inline const QString backupFilesName = QStringLiteral("files");

enum class ToolStart {
    Ready,
    OtherDirectory,  // the first argument names a directory other than the tool's own
    Busy,            // another run holds this wallet's guard
    UntrustedOrigin, // elevated from a place that others may change
    Failed,
};

// A wallet-side file that the tool reads or saves: a regular file linked
// once, of root, the wallet folder's owner or the user the tool works for.
// Any other may be a root-only file that a user linked or moved into a
// folder of theirs below the wallet (a hard link needs no rights on its
// file where fs.protected_hardlinks is 0), to have it handed back through
// a backup and a rollback or the kept lines of the state file.
platform::FsResult checkWalletFile(const ToolContext &context, const platform::FileFacts &facts);
// readSmallFile from the wallet directory, with those checks.
platform::FsResult readWalletFile(const ToolContext &context, const QString &relative, qint64 limit,
                                  QByteArray &bytes);

// Runs `step` with the file-system rights of the user the tool works for
// (when it acts for another account). When the switch does not take, the
// step does not run and the result is Failed.
platform::FsResult withUserRights(const ToolContext &context,
                                  const std::function<platform::FsResult()> &step);

// Computes the staging and backup directories of the user the tool works for.
void initToolDirs(ToolContext &context);

// Opens the wallet directory (the tool's own, `ownDir`), the tool's place
// for it, and takes the guard that keeps a second run of either mode out.
ToolStart openToolPlaces(ToolContext &context, const QString &ownDir);

// Opens the user's staging directory with the user's rights. False when it
// is missing or reached through a link.
bool openStagingDir(ToolContext &context, platform::FsResult &result);

// Where one listed file lies: in the wallet, saved, and staged (for messages).
QString installedPath(const ToolContext &context, const QString &fileName);
QString backupPath(const ToolContext &context, const QString &fileName);
QString stagedPath(const ToolContext &context, const QString &version, const QString &fileName);

// The state file after a successful install: "version" = `version` (the
// list's), then "update" = false, then "download" = false.
void writeInstalledState(const ToolContext &context, const QString &version);
// What the state file records now; the defaults when it is missing or
// cannot be read.
statefile::Recorded readRecordedState(const ToolContext &context);
// Removes the user's staging directory, with the user's rights.
void removeStagingDir(ToolContext &context);
// Removes the user's staging directory if it still holds release `version`
// (or no update list at all), with the user's rights.
void removeStagingOf(ToolContext &context, const QString &version);
// Removes the saved copies.
bool removeBackupDir(const ToolContext &context);
