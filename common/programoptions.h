#pragma once

#include <QString>

// The options both programs answer without doing any of their work. They
// are looked for in the first position only: the wallet and the updater put
// a run mode or a directory there, neither of which begins with "-", and the
// later positions carry a path the wallet chose, passed on as it stands.
namespace programoptions {

enum class Asked {
    Work,          // no option: the program's own road
    Help,          // -h, --help, -?, /?
    Version,       // --version
    UnknownOption, // anything else beginning with "-"
};

Asked firstArgument(const QString &argument);

// What a program says about itself for --help and --version.
struct ProgramText
{
    QString name;    // as the user runs it: "ZEVUpdate.exe"
    QString version; // "1.0.6.0"
    QString usage;   // its "Usage:" lines
    QString details; // the rest of the help text
};

// Prints what `asked` calls for (help and version to standard output, an
// unknown option with the usage to standard error) and returns the exit
// code: 0, or `unknownOptionCode`. Touches no file, starts nothing.
int answer(Asked asked, const QString &argument, const ProgramText &program,
           int unknownOptionCode);

} // namespace programoptions
