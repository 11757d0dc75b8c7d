#pragma once

#include <QString>

struct ToolContext;

// Apply mode: installs the staged update listed in the staging directory, or
// rolls it back, and reports the outcome to the waiting updater. The tool's
// exit code: 1 when the staged files were copied, else 0.
int runApplyMode(ToolContext &context, const QString &ownDir);

// Apply mode that does not begin: "fail" reported, nothing touched.
int refuseApplyMode(const ToolContext &context, const QString &ownDir);
