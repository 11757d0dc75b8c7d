// The programs' arguments come from the wide command line: a wallet path in
// Chinese characters arrives whole, whatever the ANSI code page would make
// of it.
#include "check.h"
#include "programarguments_p.h"

namespace wincheck {

// The child: its own arguments as the programs take them; 0 when the last
// one is `expected`, which the parent also put in the child's environment
// so that both sides compare the same text.
int wideArgumentsChild()
{
    std::vector<std::wstring> arguments;
    wchar_t expected[1024] = {};
    if (!zev::native::wideCommandLine(arguments) || arguments.size() != 3 ||
        !::GetEnvironmentVariableW(L"ZEV_CHECK_EXPECTED", expected, 1024))
        return 2;
    return arguments[2] == expected ? 0 : 1;
}

void checkWideArguments(const std::wstring &workDir)
{
    const std::wstring wallet = workDir + L"\\ZEV Wallet \u94b1\u5305";
    ::SetEnvironmentVariableW(L"ZEV_CHECK_EXPECTED", wallet.c_str());
    const int code = runSelf(L"--wide-arguments \"" + wallet + L"\"");
    ::SetEnvironmentVariableW(L"ZEV_CHECK_EXPECTED", nullptr);
    check(code == 0, "arguments: a CJK wallet path arrives whole through the wide command line",
          shown(wallet) + " exit " + std::to_string(code));
}

} // namespace wincheck
