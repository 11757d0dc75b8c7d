#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// QProcess::startDetached(program, arguments), except that a process elevated
// on another user's behalf starts it as that user, and one elevated within
// the user's own account (Windows) with the desktop shell's unelevated token
// or not at all: what the install tool starts after its work (the wallet,
// the updater) must not inherit its rights.
// `program` is a full path; it is argv[0] as well. False when it did not start.
bool startDetachedForUser(const QString &program, const QStringList &arguments);

} // namespace platform
