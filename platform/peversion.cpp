#include "peversion.h"

namespace zev::native {

std::wstring readPeFileVersion(ByteSource &)
{
    return {};
}

} // namespace zev::native
