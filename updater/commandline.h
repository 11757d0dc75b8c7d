#pragma once

#include <QString>

// The updater's command line after the program name: an optional run mode
// and an optional wallet configuration file path; later arguments are ignored.
struct UpdaterCommandLine
{
    bool hasRunMode = false;
    QString runMode;
    bool hasWalletConfigPath = false;
    QString walletConfigPath;
};

// Arguments arrive in the local 8-bit code page and are decoded from it, not
// through the locale codec the program sets later.
UpdaterCommandLine parseUpdaterCommandLine(int argc, char **argv);
