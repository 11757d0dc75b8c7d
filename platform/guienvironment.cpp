/*
 * Forwards to the native preparation step and reports no result.
 */
#include "guienvironment.h"
#include "guienvironment_p.h"

namespace platform {

void prepareGuiEnvironment()
{
    zev::native::prepareGuiEnvironment();
}

} // namespace platform
