#pragma once

#include "patchapply.h"

#include <QFile>
#include <QString>

namespace patchapply {

// Applies the delta patch (deltapatch.h) open in `patch`, whose listing has
// been checked on this opening, to `referencePath`, writing `targetPath`. Nothing is mapped:
// the three streams are decoded in pieces, the reference is read through a
// window of a MiB and the result written out in pieces as they are made and
// digested meanwhile, so that the memory used stays within a few MiB plus
// the decoders' windows (deltapatch::maxWindowLog) whatever the file sizes.
// Every entry is checked against the reference's and the result's sizes
// before it is carried out. On failure the target is removed.
Applied applyDelta(const QString &referencePath, QFile &patch, const QString &targetPath,
                   bool wantSha256);

} // namespace patchapply
