#pragma once

#include <QString>

namespace platform {

// Makes the existing file at `path` exactly `size` bytes long with its
// storage allocated, so that writing it through a mapping cannot run out of
// disk space half-way (a write to a mapped hole that finds no free block
// kills the process instead of failing). False when the space is not there.
bool allocateFile(const QString &path, qint64 size);

// Takes the pages of a file mapping (from `address`, which is page-aligned,
// for `length` bytes) out of the process's resident set. Their contents stay
// with the file, written pages included, and come back from the file cache
// when touched again: a large file read or written through a mapping from one
// end to the other so holds only what was touched since the last release.
void releaseMappedPages(const void *address, qint64 length);

} // namespace platform
