#pragma once

#include <QString>

struct ToolContext;

// The state file's "update" flag: a new updater is staged. False when absent.
bool getUpdateSys(const ToolContext &context);

// Puts the staged updater in place of the installed one, keeping the previous
// one in the backup directory. True also when the flag is not set; false when
// the flag is set and nothing could be replaced.
bool copyUpdate(const ToolContext &context);

// Replacement mode: with the mode word "update", runs copyUpdate and restarts
// the updater. The tool's exit code.
int runReplacementMode(const ToolContext &context, const QString &modeWord);
