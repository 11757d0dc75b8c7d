#include "waits.h"

namespace waits {

namespace {

// Constant-initialised, so it holds `standard` before any code of the
// program runs, static initialisers included.
Durations inForce = standard;

} // namespace

const Durations &current()
{
    return inForce;
}

void replace(const Durations &durations)
{
    inForce = durations;
}

} // namespace waits
