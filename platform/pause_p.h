#pragma once

namespace zev::native {

// Blocks the calling thread; nothing else runs on it meanwhile.
void pauseThread(unsigned milliseconds);

// Whether a tray icon needs the event loop turning to appear at all. Windows
// shows it from the system's side; X11 and Wayland trays are fed by our events.
bool trayNeedsEventLoop();

} // namespace zev::native
