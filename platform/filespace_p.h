#pragma once

#include <string>

namespace zev::native {

// Sets the length of the existing file at `path` to `size` bytes, all of
// them backed by allocated storage. False on any failure.
bool allocateFile(const std::wstring &path, long long size);

// Drops the resident pages of a file mapping's range; best effort.
void releaseMappedPages(void *address, long long length);

} // namespace zev::native
