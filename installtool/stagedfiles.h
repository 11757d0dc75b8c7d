#pragma once

#include "safedir.h"

#include <QString>

class OpenedDirs;
struct ToolContext;

// The staging policy of the tool: what it takes from the user's staging
// directory, which the user (and only the user) may have changed.

// Opens a staged file with the user's rights and accepts it only as the
// user could have made it: a regular file of theirs, linked once, reached
// through no link. `stagedDirs` are folders below the staging directory.
platform::FsResult openStagedFile(const ToolContext &context, OpenedDirs &stagedDirs,
                                  const QString &relative, platform::SafeFile &file,
                                  platform::FileFacts &facts);
platform::FsResult openStagedFile(const ToolContext &context, const QString &relative,
                                  platform::SafeFile &file, platform::FileFacts &facts);
