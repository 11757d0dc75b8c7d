#pragma once

namespace zev::native {

// Prepares the process before the GUI application object exists. Without a
// display server Qt's X11 backend would abort; a program that opens no window
// can run on the offscreen backend instead.
void prepareGuiEnvironment();

} // namespace zev::native
