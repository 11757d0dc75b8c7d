#pragma once

#include "updatelist.h"

#include <QString>
#include <QVector>

// What the backup pass found for one listed file name; the rollback works
// from these, so that it can be run again without harm.
struct BackupRecord
{
    QString fileName;
    bool saved = false; // the installed file existed and its copy lies at its backup path
};

// The install tool's process-wide paths and update list, set once at start-up.
struct ToolContext
{
    QString walletDir;
    QString walletConfigPath;
    QString stagingDir;
    QString backupDir;
    UpdateList updateList;
    QVector<BackupRecord> backupRecords; // one per distinct file name, in list order
};

// Computes the staging and backup directories of the user the tool works for.
void initToolDirs(ToolContext &context);

// Where one listed file lies: in the wallet, saved, and staged.
QString installedPath(const ToolContext &context, const QString &fileName);
QString backupPath(const ToolContext &context, const QString &fileName);
QString stagedPath(const ToolContext &context, const QString &fileName);

// The state file after a successful install: "version" = the list version,
// then "update" = false, then "download" = false.
void writeInstalledState(const ToolContext &context);
void removeStagingDir(const ToolContext &context);
void removeBackupDir(const ToolContext &context);
