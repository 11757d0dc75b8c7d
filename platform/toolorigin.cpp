#include "toolorigin.h"
#include "toolorigin_p.h"

namespace platform {

bool ownOriginTrusted(QString &why)
{
    std::wstring reason;
    if (!zev::native::elevatedFromChangeableOrigin(reason))
        return true;
    why = QString::fromStdWString(reason);
    return false;
}

bool mayElevateFrom(const QString &folder, QString &why)
{
    std::wstring reason;
    if (!zev::native::folderChangeableByOthers(folder.toStdWString(), reason))
        return true;
    why = QString::fromStdWString(reason);
    return false;
}

} // namespace platform
