#pragma once

#include "applyfiles.h"

struct ToolContext;

// Puts every file of `records` back as it was: a saved
// copy to its place, an added file away. It can be run again at any time.
// True when everything was put back; false leaves the saved copies that
// could not be put back where they are.
bool rollbackFiles(const ToolContext &context, const BackupRecords &records);
