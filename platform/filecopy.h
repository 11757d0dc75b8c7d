#pragma once

#include <QString>

namespace platform {

// Copies the file `from` to the new file `to` as QFile::copy does: refused
// when `to` exists, the source's permission bits carried over, and nothing
// left under `to` when the copy fails. Where Qt has no copy call of the
// system to use (POSIX), QFile::copy flushes every copy to disk before it
// returns, which costs a disk round trip per file; this one leaves the
// writing back to the system, as the Windows copy call does. On failure
// `errorText` (when given) says why.
bool copyFile(const QString &from, const QString &to, QString *errorText = nullptr);

// Writes back what the system caches for the file system holding `directory`,
// where copies are not forced to disk one by one.
bool flushToDisk(const QString &directory);

} // namespace platform
