#pragma once

#include "filepatches.h"

#include <QString>

// Turns an installed file into a release's file with a patch the publisher
// made: a zstd frame with the installed file as its reference prefix, or a
// delta patch (deltapatch.h), as its listing says.
namespace patchapply {

struct Applied
{
    QString failure; // empty when the patch was applied
    QString md5;     // of the written file
    QString sha256;  // likewise, when asked for
    qint64 size = 0;
};

// Applies the patch file `patchPath`, listed as `listed`, to the file
// `referencePath` and writes the result to `targetPath`, replacing what lies
// there. The patch must have the listed size and SHA-256 before any of it is
// decoded. A delta patch is applied as deltaapply.h says. A zstd frame must state the result's size and ask for no larger
// window than one covering the reference and that result; the result is then
// written into a file of exactly that size, never beyond it. The reference is
// mapped, the result written through a mapping in pieces as they are decoded
// and digested meanwhile, and the pages of both mappings are let go every few
// MiB, so the memory used, mapped pages included, stays small (the library's
// buffers and what was touched since the last release) whatever the file
// sizes. On failure the target is removed.
Applied apply(const QString &referencePath, const QString &patchPath,
              const filepatches::FilePatch &listed, const QString &targetPath, bool wantSha256);

} // namespace patchapply
