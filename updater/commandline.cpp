/*
 * Turns the program's arguments into an UpdaterCommandLine and puts together the text for --help
 * and --version. Parsing goes by position alone and reports no error: a missing argument leaves
 * its flag false, and whether a run mode is a known one is not decided here.
 */
#include "commandline.h"

#include "outcome.h"
#include "programarguments.h"

UpdaterCommandLine parseUpdaterCommandLine(int argc, char **argv)
{
    UpdaterCommandLine line;
    const QStringList arguments = platform::programArguments(argc, argv);
    if (arguments.size() >= 1) {
        // The flag tells an empty argument from one not given. It is also set when the first
        // argument is an option, so `asked` has to be looked at before `runMode` is used as a
        // mode.
        line.hasRunMode = true;
        line.runMode = arguments[0];
        // Judged from the first argument alone: in "install --help" the second word is kept as the
        // wallet configuration path.
        line.asked = programoptions::firstArgument(line.runMode);
    }
    if (arguments.size() >= 2) {
        line.hasWalletConfigPath = true;
        line.walletConfigPath = arguments[1];
    }
    return line;
}

programoptions::ProgramText updaterProgramText()
{
    QString codes;
    // The exit codes are listed from `allOutcomes`, so the help follows that list. Numbers are
    // padded to two places, which lines up 3 with 12.
    for (const Outcome outcome : allOutcomes)
        codes += QStringLiteral("  %1  %2\n").arg(int(outcome), 2).arg(outcomeText(outcome));
    return {QStringLiteral("ZEVUpdate.exe"), QStringLiteral(ZEV_UPDATER_VERSION),
            QStringLiteral(
                "Usage: ZEVUpdate.exe [RUN_MODE [WALLET_CONFIG]]\n"
                "       ZEVUpdate.exe --help | --version\n"),
            QStringLiteral(
                "The ZEV wallet's updater. The wallet starts it; it checks the update server,\n"
                "stages what changed, and installs a staged update with the install tool\n"
                "(ZEVUpTool.exe, which asks for administrator rights).\n"
                "\n"
                "Run modes:\n"
                "  (none)     check the server and stage a newer release\n"
                "  download   install an update staged earlier, then check as above\n"
                "  install    install the staged update and start the wallet again\n"
                "  update     the run after the updater replaced itself: the file index only\n"
                "WALLET_CONFIG is the wallet's configuration file; its [settings] language\n"
                "chooses English or Chinese notices.\n"
                "\n"
                "Options (in the first position only):\n"
                "  -h, --help  print this text and exit\n"
                "  --version   print the version and exit\n"
                "\n"
                "The environment variable ZEV_UPDATE_BASE_URL overrides the built-in update\n"
                "base URL.\n"
                "\n"
                "Each run appends its log to updater.log in %LOCALAPPDATA%\\ZEVUpdate\\logs\n"
                "(Windows) or $XDG_STATE_HOME/zev-update (~/.local/state/zev-update); with\n"
                "ZEV_UPDATE_LOG=verbose also a line for each file and transfer.\n"
                "\n"
                "Exit status, the run's outcome:\n") +
                codes};
}
