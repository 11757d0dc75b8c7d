#pragma once

#include "release.h"

#include <QByteArray>
#include <QString>

struct ToolContext;

// The installed release as the tool recorded it in its own place, where
// neither the user nor anyone who can change the wallet folder can reach:
// the floor below which it installs nothing, whatever "version.ini" says or
// lacks, and the signed index of that release, which says what the next
// release drops.

// The record; empty when there is none (no install through this tool yet).
InstalledRecord readInstalledRecord(const ToolContext &context);
// The index the last install installed; empty when none was kept.
QByteArray readInstalledIndex(const ToolContext &context);

// Records `record`, and `index` (the file index that vouched for it) when
// it is not empty. Each file is written whole. False, with a log line, when
// one could not be.
bool writeInstalledRecord(const ToolContext &context, const InstalledRecord &record,
                          const QByteArray &index);

// The newest release that the record, or the state file, says is installed.
quint32 installedFloor(const ToolContext &context);
