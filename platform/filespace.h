#pragma once

#include <QString>

namespace platform {

// Makes the existing file at `path` exactly `size` bytes long with its
// storage allocated, so that writing it through a mapping cannot run out of
// disk space half-way (a write to a mapped hole that finds no free block
// kills the process instead of failing). False when the space is not there.
bool allocateFile(const QString &path, qint64 size);

} // namespace platform
