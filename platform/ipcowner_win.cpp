#include "ipcowner_p.h"

namespace zev::native {

// Windows elevates within the user's own session and names these objects
// without files; there is nothing to pin or hand over.
std::wstring ipcKeyFolder()
{
    return {};
}

bool handIpcObjectsTo(const std::wstring &, const std::wstring &, unsigned, unsigned)
{
    return true;
}

} // namespace zev::native
