#pragma once

namespace platform {

// Blocks the calling thread for the given time.
void pauseThread(int milliseconds);

// Pauses for at least the given time while a tray notice stays visible. Where
// the tray needs our events, the event loop keeps turning (without user
// input); elsewhere the thread simply sleeps.
void pauseShowingTray(int milliseconds);

} // namespace platform
