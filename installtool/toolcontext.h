#pragma once

#include "updatelist.h"

#include <QString>

// The install tool's process-wide paths and update list, set once at start-up.
struct ToolContext
{
    QString walletDir;
    QString walletConfigPath;
    QString stagingDir;
    QString backupDir;
    UpdateList updateList;
};

// Computes the staging and backup directories of the user the tool works for.
void initToolDirs(ToolContext &context);
