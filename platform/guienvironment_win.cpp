/*
 * On Windows this step does nothing, so the environment stays as it was.
 */
#include "guienvironment_p.h"

namespace zev::native {

void prepareGuiEnvironment() {}

} // namespace zev::native
