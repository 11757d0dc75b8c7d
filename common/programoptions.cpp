/*
 * Sorts a program's first argument and prints the reply to the options that need no work. A caller
 * passes the argument to firstArgument, and hands the result to answer when it is not Work.
 */
#include "programoptions.h"

#include "console.h"

namespace programoptions {

Asked firstArgument(const QString &argument)
{
    if (argument == QLatin1String("-h") || argument == QLatin1String("--help") ||
        argument == QLatin1String("-?") || argument == QLatin1String("/?"))
        return Asked::Help;
    if (argument == QLatin1String("--version"))
        return Asked::Version;
    // A lone "-" names nothing either; it is an option-like slip all the same.
    if (argument.startsWith(QLatin1Char('-')))
        return Asked::UnknownOption;
    // An empty argument ends up here as well.
    return Asked::Work;
}

int answer(Asked asked, const QString &argument, const ProgramText &program,
           int unknownOptionCode)
{
    switch (asked) {
    case Asked::Help:
        platform::printToConsole(program.usage + QLatin1Char('\n') + program.details,
                                 platform::ConsoleStream::Output);
        return 0;
    case Asked::Version:
        platform::printToConsole(program.name + QLatin1Char(' ') + program.version +
                                     QLatin1Char('\n'),
                                 platform::ConsoleStream::Output);
        return 0;
    case Asked::UnknownOption:
        // The usage text is joined as it stands and must end its own last line. `arg` applies to
        // the last literal only, so a "%1" in the user's argument is printed unchanged.
        platform::printToConsole(program.name + QStringLiteral(": unknown option \"") + argument +
                                     QStringLiteral("\"\n") + program.usage +
                                     QStringLiteral("Run \"%1 --help\" for more.\n")
                                         .arg(program.name),
                                 platform::ConsoleStream::Error);
        return unknownOptionCode;
    case Asked::Work:
        break;
    }
    // Work prints nothing and gives the same 0 as an answered help request, so the caller must
    // test for Work itself.
    return 0;
}

} // namespace programoptions
