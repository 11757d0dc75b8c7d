#pragma once

#include <QString>

namespace platform {

// The system package that installed the file at `path` (on Debian, the
// package whose dpkg file list names it, under $DPKG_ADMINDIR or
// /var/lib/dpkg), or an empty text: such a file is the package manager's to
// replace. Always empty on Windows.
QString owningPackage(const QString &path);

} // namespace platform
