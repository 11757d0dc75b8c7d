#pragma once

#include "programoptions.h"

#include <QString>

// The updater's command line after the program name: an optional run mode
// and an optional wallet configuration file path; later arguments are ignored.
// An option in the run mode's place (--help, --version, or another "-...")
// is answered instead of any run.
struct UpdaterCommandLine
{
    programoptions::Asked asked = programoptions::Asked::Work;
    bool hasRunMode = false;
    QString runMode;
    bool hasWalletConfigPath = false;
    QString walletConfigPath;
};

// The arguments as the system holds them (platform::programArguments: on
// Windows the wide command line, whatever `argv` says), decoded before the
// program sets its locale codec.
UpdaterCommandLine parseUpdaterCommandLine(int argc, char **argv);

// What --help and --version print.
programoptions::ProgramText updaterProgramText();
