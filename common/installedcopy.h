#pragma once

#include "updatefileentry.h"

#include <QString>

#include <functional>

// Whether an installed file already is what a release lists: a file with a
// version resource is judged by its version alone (not older than the
// listed one), any other by its MD5. `installedMd5` is asked only then; it
// gives an empty text when no file is installed.
bool isInstalledCopyCurrent(const UpdateFileEntry &entry, const QString &installedVersion,
                            const std::function<QString()> &installedMd5);
