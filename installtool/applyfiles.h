#pragma once

struct ToolContext;

enum class PassResult {
    Done,
    Failed,  // a copy failed
    Refused, // a listed name meets a link, or a place that is not a plain file or folder
};

// Whether the staged files and the saved copies of the files they replace
// fit in the room the file systems leave to unprivileged accounts (root's
// reserve is never eaten into). Logs the shortfall when they do not.
bool hasRoomForUpdate(const ToolContext &context);

// Saves a copy of every listed file that is installed, at its path below the
// backup directory, and records for each file name whether it was saved.
// Stops at the first copy that fails; the wallet directory is untouched then.
PassResult backupFiles(ToolContext &context);

// Puts every staged file in place of its installed file, each checked
// against its digests on the way. Stops at the first that fails; the files
// before it are replaced, the rest untouched.
PassResult copyFiles(const ToolContext &context);

// Whether the list names the install tool or the updater, which apply mode
// never replaces.
bool namesOwnPrograms(const ToolContext &context);
