#include "commandline.h"

UpdaterCommandLine parseUpdaterCommandLine(int argc, char **argv)
{
    UpdaterCommandLine line;
    if (argc >= 2) {
        line.hasRunMode = true;
        line.runMode = QString::fromLocal8Bit(argv[1]);
    }
    if (argc >= 3) {
        line.hasWalletConfigPath = true;
        line.walletConfigPath = QString::fromLocal8Bit(argv[2]);
    }
    return line;
}
