#pragma once

#include <QString>

// Names from the server become parts of paths. These rules keep them inside
// the directory they are joined to.
namespace pathrules {

// No leading "/" or "\", no drive part, no ".." component (split at both separators).
bool isSafeRelativePath(const QString &path);

// No "/", "\" or ":", and not "..".
bool isSafePathComponent(const QString &component);

} // namespace pathrules
