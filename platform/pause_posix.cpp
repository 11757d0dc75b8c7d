/*
 * Sleeps for the full time even when signals interrupt it.
 */
#include "pause_p.h"

#include <cerrno>
#include <ctime>

namespace zev::native {

void pauseThread(unsigned milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the unslept remainder in left, so the retry does not start
    // over.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool trayNeedsEventLoop()
{
    return true;
}

} // namespace zev::native
