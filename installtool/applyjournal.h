#pragma once

#include "applyfiles.h"

struct ToolContext;

// The apply journal: what the backup pass recorded, kept in the tool's own
// place from before the first installed file is touched until the wallet
// directory holds either the whole update or its originals again. A journal
// found at start-up means a run was interrupted in between, with the only
// copies of the originals in the backup directory. It names the wallet
// directory it belongs to and is replayed onto no other.
//
// A finished install turns the journal into a done mark in one rename, so
// that nothing can undo it afterwards, and a journal never outlives the
// saved copies it points at.

// What the backup pass recorded for release `version`, written whole or not
// at all. False when it could not be written.
bool writeApplyJournal(const ToolContext &context, const QString &version,
                       const BackupRecords &records);
// The one step that makes an install final.
bool markApplyDone(const ToolContext &context);
// Drops the journal (after a complete rollback) or the done mark.
bool removeApplyJournal(const ToolContext &context);

// Puts back what an interrupted run left, or finishes the clean-up of one
// that was done. True when there was nothing to do or all was put back;
// false when the journal cannot be trusted or something could not be put
// back, and everything is then left for the next run.
bool recoverInterruptedApply(ToolContext &context);
