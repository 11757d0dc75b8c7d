#pragma once

#include <QString>

// Writes a patch that turns the file `fromPath` into the file `toPath`: one
// zstd frame of `toPath` compressed with `fromPath` as its reference prefix,
// long-distance matching on and a window that covers both files, so a block
// moved anywhere in the file is still found. The frame carries the content
// size and a checksum. Equal files give equal bytes. The new file is read and
// the patch written in pieces; `fromPath` is mapped.
struct MadePatch
{
    qint64 size = 0;
    QString sha256; // of the patch file
};
QString makePatch(const QString &fromPath, const QString &toPath, const QString &patchPath,
                  MadePatch &made);
