// Linked into the wine roads' test builds of the two programs, never into
// the shipped ones. Wine gives every process an elevated token, while on
// Windows a program started plainly from a folder its user may write runs
// unelevated: these builds take their token as Windows would give it, so
// that the roads go the way a standard user's do.
#include "detachedstart_p.h"

namespace {

// Before main(): the programs ask about their token only once their run begins.
[[maybe_unused]] const bool taken = (zev::native::takeTokenAsUnelevated(), true);

} // namespace
