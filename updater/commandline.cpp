#include "commandline.h"

#include "programarguments.h"

UpdaterCommandLine parseUpdaterCommandLine(int argc, char **argv)
{
    UpdaterCommandLine line;
    const QStringList arguments = platform::programArguments(argc, argv);
    if (arguments.size() >= 1) {
        line.hasRunMode = true;
        line.runMode = arguments[0];
    }
    if (arguments.size() >= 2) {
        line.hasWalletConfigPath = true;
        line.walletConfigPath = arguments[1];
    }
    return line;
}
