#include "toolorigin_p.h"

namespace zev::native {

bool elevatedFromChangeableOrigin(std::wstring &)
{
    return false;
}

bool folderChangeableByOthers(const std::wstring &, std::wstring &)
{
    return false;
}

} // namespace zev::native
