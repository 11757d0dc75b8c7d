#pragma once

#include <QString>

namespace platform {

// The FileVersion text of a file's version resource (first translation
// pair), or an empty text when the file has none.
QString fileVersion(const QString &path);

} // namespace platform
