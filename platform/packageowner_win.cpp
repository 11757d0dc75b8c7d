#include "packageowner_p.h"

namespace zev::native {

// An installer on Windows leaves its files to whoever changes them next.
std::wstring owningPackage(const std::wstring &)
{
    return {};
}

} // namespace zev::native
