/*
 * Answers false and leaves the list alone, which sends programArguments to argv.
 */
#include "programarguments_p.h"

namespace zev::native {

bool wideCommandLine(std::vector<std::wstring> &)
{
    return false;
}

} // namespace zev::native
