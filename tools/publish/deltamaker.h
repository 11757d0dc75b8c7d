#pragma once

#include "patchmaker.h"

#include <QString>

// Writes the delta patch (deltapatch.h) that turns the file `fromPath` into
// the file `toPath`. The earlier file is indexed with a suffix array; the new
// file is scanned for the longest match at each place, and a match is taken
// once it agrees with the earlier file clearly better than just carrying on
// from the last one at the same offset. Each match is then stretched forward
// and back while it still agrees in more than half of its bytes, so that code
// whose addresses moved becomes one copy with a sparse difference instead of
// many short matches. Both files are mapped; the index takes four bytes per
// byte of the earlier file, which may be at most deltapatch::maxReferenceSize.
// Equal files give equal bytes.
QString makeDeltaPatch(const QString &fromPath, const QString &toPath, const QString &patchPath,
                       MadePatch &made);
