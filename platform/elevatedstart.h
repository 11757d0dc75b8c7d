#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// Starts `program` elevated with `arguments`, each arriving as one argument.
// Not waited for; true when the start was handed to the system.
bool startElevated(const QString &program, const QStringList &arguments);

// The single parameter text that stands for `arguments` on Windows.
QString windowsParameterText(const QStringList &arguments);

} // namespace platform
