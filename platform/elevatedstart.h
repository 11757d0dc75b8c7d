#pragma once

#include <QString>
#include <QStringList>

namespace platform {

class ProgramWatch;

// Starts `program` elevated with `arguments`, each arriving as one argument.
// Not waited for; true when the start was handed to the system. `watch`,
// when given, learns when the start ends (POSIX: pkexec's exit status, 126
// or 127 when the elevation was declined or could not be had; Windows: the
// tool's exit code).
bool startElevated(const QString &program, const QStringList &arguments,
                   ProgramWatch *watch = nullptr);

// The single parameter text that stands for `arguments` on Windows.
QString windowsParameterText(const QStringList &arguments);

} // namespace platform
