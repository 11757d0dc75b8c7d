#pragma once

#include <QString>

struct ToolContext;

// The state file's "update" flag.
bool getUpdateSys(const ToolContext &context);

// Puts the staged updater in place of the installed one, saving the old one
// first. True when replaced or when the flag is not set.
bool copyUpdate(ToolContext &context);

// Replacement mode: `modeWord` must be "update"; replaces the updater and
// starts it. The tool's exit code: 1 when copyUpdate succeeded, else 0.
int runReplacementMode(ToolContext &context, const QString &modeWord, const QString &ownDir);
