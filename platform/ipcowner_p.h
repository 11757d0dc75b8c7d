#pragma once

#include <string>

namespace zev::native {

// The folder the System V key files of a shared-memory channel must live in,
// so that an elevated writer and an unelevated reader find the same ones.
// Empty where the names are not files (Windows), or the folder is not fixed.
std::wstring ipcKeyFolder();

// Gives the shared-memory segment and the semaphore set behind the two key
// files, and the key files themselves, to the account `uid`/`gid`, keeping
// them private (0600). Refuses key files that are not plain files of ours or
// of that account: a planted file would let a third party take the channel.
// A missing semaphore (its creator already gone) is not an error.
bool handIpcObjectsTo(const std::wstring &sharedMemoryKeyFile,
                      const std::wstring &semaphoreKeyFile, unsigned uid, unsigned gid);

} // namespace zev::native
