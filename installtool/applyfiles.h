#pragma once

#include "safedir.h"
#include "signedindex.h"

#include <QString>
#include <QVector>

struct ToolContext;
struct UpdateList;

// What the backup pass found for one listed file name; the rollback works
// from these, so that it can be run again without harm.
struct BackupRecord
{
    QString fileName;
    bool saved = false; // the installed file existed and its copy lies at its backup path
    // Where the backup place shares the wallet folder's file system, the
    // original is not copied: the copy pass renames it to its backup path
    // just before the new file takes its name, and the rollback renames it
    // back. Until then nothing lies at the backup path.
    bool moved = false;
    platform::FileFacts original; // the file the backup pass checked (not journaled)
};
// One per distinct file name, in list order.
using BackupRecords = QVector<BackupRecord>;

enum class PassResult {
    Done,
    Failed,  // a copy failed
    Refused, // a listed name meets a link, or a place that is not a plain file or folder
};

// Whether the staged files and the saved copies of the files they replace
// fit in the room the file systems leave to unprivileged accounts (root's
// reserve is never eaten into). Logs the shortfall when they do not.
bool hasRoomForUpdate(const ToolContext &context, const UpdateList &list);

// Saves a copy of every listed file that is installed, and of every file in
// `dropped` (those the release no longer has), at its path below the backup
// directory, and records in `records` for each file name whether it was
// saved. A file whose backup folder is on its own file system is only
// checked and recorded as `moved`: copyFiles saves it. Stops at the first
// copy that fails; the wallet directory is untouched then.
PassResult backupFiles(const ToolContext &context, const UpdateList &list,
                       const QStringList &dropped, BackupRecords &records);

// Puts every staged file in place of its installed file, each checked
// against the list's MD5 and what `signedFiles` says of it (empty without
// keys) on the way, after removing the installed files in `dropped`. The
// originals `records` mark as moved are renamed to their backup paths, each
// right before its new file takes its name. Stops at the first that fails;
// the files before it are removed or replaced, the rest untouched.
PassResult copyFiles(const ToolContext &context, const UpdateList &list,
                     const signedindex::Digests &signedFiles, const QStringList &dropped,
                     const BackupRecords &records);

// Whether the list names the install tool or the updater, which apply mode
// never replaces.
bool namesOwnPrograms(const UpdateList &list);
