#pragma once

#include "programoptions.h"

// What the tool's --help and --version print. The tool is started by the
// updater; the text is for whoever finds it in the wallet directory.
programoptions::ProgramText toolProgramText();

// The exit code of a run that was handed an option it does not know: it
// neither installed nor reported anything.
inline constexpr int toolUnknownOptionCode = 2;
