/*
 * Collects the arguments after the program's name, from the wide command line when wideCommandLine
 * can read it and otherwise from argv, which is also the POSIX route.
 */
#include "programarguments.h"
#include "programarguments_p.h"

namespace platform {

QStringList programArguments(int argc, char *argv[])
{
    QStringList arguments;
    std::vector<std::wstring> wide;
    if (zev::native::wideCommandLine(wide)) {
        for (std::size_t i = 1; i < wide.size(); ++i)
            arguments << QString::fromStdWString(wide[i]);
        return arguments;
    }
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace platform
