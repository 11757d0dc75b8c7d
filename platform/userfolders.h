#pragma once

#include <QString>

namespace platform {

// The folder where the updater keeps its log for the user it runs as: the
// user's %LOCALAPPDATA%\ZEVUpdate\logs on Windows; elsewhere
// $XDG_STATE_HOME/zev-update, with ~/.local/state when that is unset or not
// an absolute path (the XDG base directory rules). Made by whoever writes it.
QString updaterLogDir();

} // namespace platform
