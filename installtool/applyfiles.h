#pragma once

struct ToolContext;

// Saves a copy of every listed file that is installed, at its path below the
// backup directory, and records for each file name whether it was saved.
// False at the first copy that fails; the wallet directory is untouched then.
bool backupFiles(ToolContext &context);

// Copies every staged file over its installed file. False at the first copy
// that fails; the files before it are replaced, its own has been removed.
bool copyFiles(const ToolContext &context);
