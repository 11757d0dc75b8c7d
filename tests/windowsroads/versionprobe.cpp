// Prints, for each file named on its command line, one UTF-8 line "<version>"
// with the FileVersion that Windows reads from its version resource (empty
// when it has none), as the platform layer asks for it.
#include "fileversion_p.h"

#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::wstring version = zev::native::fileVersion(argv[i]);
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, version.c_str(), int(version.size()),
                                               nullptr, 0, nullptr, nullptr);
        std::string text(size_t(size), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, version.c_str(), int(version.size()), text.data(), size,
                              nullptr, nullptr);
        std::printf("%s\n", text.c_str());
    }
    return 0;
}
