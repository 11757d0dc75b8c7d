/*
 * Builds the tool's fixed help and version text, whose version openToolPlaces also writes at the
 * head of the tool log.
 */
#include "toolcommandline.h"

programoptions::ProgramText toolProgramText()
{
    // The text repeats by hand what the code does, so both must change together: status 2 is
    // toolUnknownOptionCode, 1 and 0 are what runReplacementMode returns, and "update" is the
    // exact, case-sensitive word it compares with. ZEV_TOOL_VERSION has to expand to a string
    // literal, since QStringLiteral takes nothing else.
    return {QStringLiteral("ZEVUpTool.exe"), QStringLiteral(ZEV_TOOL_VERSION),
            QStringLiteral(
                "Usage: ZEVUpTool.exe WALLET_DIR [WALLET_CONFIG [update]]\n"
                "       ZEVUpTool.exe --help | --version\n"),
            QStringLiteral(
                "The ZEV wallet's install tool. The updater (ZEVUpdate.exe) writes it out and\n"
                "starts it with administrator rights; it is not meant to be run by hand.\n"
                "\n"
                "  WALLET_DIR     the directory that holds this program; any other is refused\n"
                "  WALLET_CONFIG  the wallet's configuration file, passed on to the updater\n"
                "  update         put the staged updater in place and start it again\n"
                "Without \"update\" it installs the update staged for the user who asked: it\n"
                "saves the files it replaces, copies the staged ones in, puts everything back\n"
                "if a copy fails, reports the outcome to the waiting updater and starts the\n"
                "wallet again.\n"
                "\n"
                "Options (in the first position only):\n"
                "  -h, --help  print this text and exit\n"
                "  --version   print the version and exit\n"
                "\n"
                "Exit status: 1 installed (or updater replaced), 0 nothing installed,\n"
                "2 an unknown option (nothing done).\n")};
}
