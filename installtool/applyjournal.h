#pragma once

#include <QString>

struct ToolContext;

// The apply journal: what the backup pass recorded, kept on disk from before
// the first installed file is touched until the wallet directory holds either
// the whole update or its originals again. A journal found at start-up means
// a run was interrupted in between, with the only copies of the originals in
// the backup directory.
//
// It lies beside the backup directory, not in it: every name in the backup
// directory may be a file that some update list names.
QString applyJournalPath(const ToolContext &context);

// Written whole or not at all. False when it could not be written.
bool writeApplyJournal(const ToolContext &context);
// True when no journal is left.
bool removeApplyJournal(const ToolContext &context);

// Puts back what an interrupted run left: every saved copy to its place,
// every added file away, then drops the backup directory and the journal.
// True when there was nothing to do or all was put back; false when the
// journal cannot be read or something could not be put back, and everything
// is then left for the next run.
bool recoverInterruptedApply(ToolContext &context);
