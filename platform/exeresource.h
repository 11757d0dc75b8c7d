#pragma once

#include <QString>

namespace platform {

// Writes the embedded executable resource `id` out to `path`, replacing any
// file there. False when the resource is missing or the write failed.
bool writeExeResource(quint16 id, const QString &path);

} // namespace platform
