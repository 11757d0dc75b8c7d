#pragma once

#include "waits.h"

namespace testsupport {

// The waits of the programs' test builds (bin/testbuild) unless
// ZEV_TEST_WAITS names others: short, but in the shipped proportions, the
// report held for several polls.
inline constexpr waits::Durations testBuildWaits{300, 1500, 100, 120, 120 * 1000, 0, 120 * 1000};

} // namespace testsupport
