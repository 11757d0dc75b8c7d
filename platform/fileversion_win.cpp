#include "fileversion_p.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace zev::native {

std::wstring fileVersion(const std::wstring &path)
{
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
    if (size == 0)
        return {};
    std::vector<unsigned char> info(size + 1);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, info.data()))
        return {};

    WORD *translation = nullptr;
    UINT translationBytes = 0;
    if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                          reinterpret_cast<void **>(&translation), &translationBytes)
        || translationBytes < 2 * sizeof(WORD))
        return {};

    wchar_t subBlock[64];
    std::swprintf(subBlock, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translation[0],
                  translation[1]);
    wchar_t *text = nullptr;
    UINT textLength = 0;
    if (!::VerQueryValueW(info.data(), subBlock, reinterpret_cast<void **>(&text), &textLength)
        || !text)
        return {};
    return std::wstring(text);
}

} // namespace zev::native
