// Runs the Win32 half of the platform layer against the real system calls
// (under wine when built here) and ends with "N passed, M failed".
#include "check.h"

#include <shellapi.h>

#include <cstdio>

int main()
{
    int count = 0;
    wchar_t **argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::wstring> arguments(argv, argv + count);
    ::LocalFree(argv);

    // Child modes: this program is its own helper for the cross-process checks.
    if (arguments.size() == 4 && arguments[1] == L"--file-versions")
        return wincheck::fileVersionChild(arguments[2], arguments[3]);
    if (arguments.size() == 2 && arguments[1] == L"--shell")
        return wincheck::shellChild();
    if (arguments.size() == 3 && arguments[1] == L"--wide-arguments")
        return wincheck::wideArgumentsChild();
    if (arguments.size() == 3 && arguments[1].rfind(L"--", 0) == 0)
        return wincheck::singleInstanceChild(arguments[1], arguments[2]);

    // The unix side of wine needs a locale that exists for such names.
    const std::wstring workDir = wincheck::makeWorkDirectory();
    const DWORD attributes = ::GetFileAttributesW(workDir.c_str());
    wincheck::check(attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY),
                    "work directory with blanks and Chinese characters", wincheck::utf8(workDir));
    wincheck::checkSingleInstance();
    wincheck::checkFileVersion(workDir);
    wincheck::checkExeResource(workDir);
    wincheck::checkElevatedStart(workDir);
    wincheck::checkPauseAndSession();
    wincheck::checkChannel();
    wincheck::checkAccessList();
    wincheck::checkDetachedStart(workDir);
    wincheck::checkToolOrigin(workDir);
    wincheck::checkRequester(workDir);
    wincheck::checkWideArguments(workDir);
    wincheck::checkSafeDir(workDir);
    wincheck::checkFileSpace(workDir);
    wincheck::removeTree(workDir);
    wincheck::checkLibrarySearch();

    std::printf("%d passed, %d failed\n", wincheck::passes(), wincheck::failures());
    return wincheck::failures() == 0 ? 0 : 1;
}
