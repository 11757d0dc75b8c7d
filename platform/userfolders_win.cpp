#include "userfolders_p.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace zev::native {

std::wstring updaterLogDir()
{
    // The user's local (not roaming) application data: a log is of this
    // machine and need not travel with the profile.
    wchar_t *path = nullptr;
    std::wstring dir;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path)))
        dir = path;
    ::CoTaskMemFree(path);
    if (dir.empty())
        return {};
    for (wchar_t &c : dir) {
        if (c == L'\\')
            c = L'/';
    }
    return dir + L"/ZEVUpdate/logs";
}

} // namespace zev::native
