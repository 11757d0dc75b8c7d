#pragma once

#include <QString>

// Names from the server and from the update list become parts of paths.
// These rules keep them inside the directory they are joined to, and make
// each name mean the same entry to every layer and system that sees it.
namespace pathrules {

// No leading "/" or "\"; split at both separators, every component is empty,
// "." or a plain entry name (platform::isPlainEntryName: no "..", no control
// character, no ":", no trailing dot or space, no short-name form).
bool isSafeRelativePath(const QString &path);

// One plain entry name, or empty or ".", which add no level to a path.
bool isSafePathComponent(const QString &component);

} // namespace pathrules
