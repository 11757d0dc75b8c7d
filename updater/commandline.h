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

// The arguments as the system holds them (platform::programArguments: on
// Windows the wide command line, whatever `argv` says), decoded before the
// program sets its locale codec.
UpdaterCommandLine parseUpdaterCommandLine(int argc, char **argv);
