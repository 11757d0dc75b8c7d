#pragma once

struct ToolContext;

// Returns every file the backup pass recorded to its state before the copy
// pass: a saved copy is moved back, a file the update added is removed. Each
// file name is visited once, and a file already put back is left alone, so
// the rollback can be run again after an interruption. True when every saved
// copy is back in place and no added file is left.
bool rollbackFiles(const ToolContext &context);
