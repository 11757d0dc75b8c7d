/*
 * Forwards the public interrupt calls unchanged to the implementation built for the platform.
 */
#include "interrupt.h"
#include "interrupt_p.h"

namespace platform {

void catchInterrupts()
{
    zev::native::catchInterrupts();
}

bool interruptRequested()
{
    return zev::native::interruptRequested();
}

void endAsInterrupted()
{
    zev::native::endAsInterrupted();
}

} // namespace platform
