/*
 * Sleeps through the system call and reports that the tray needs no event loop.
 */
#include "pause_p.h"

#include <windows.h>

namespace zev::native {

void pauseThread(unsigned milliseconds)
{
    ::Sleep(milliseconds);
}

bool trayNeedsEventLoop()
{
    return false;
}

} // namespace zev::native
