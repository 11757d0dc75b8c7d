#pragma once

// The waits the two programs make on purpose, in one place because they
// must agree: the install tool holds its report long enough for several of
// the updater's polls to see it.
namespace waits {

struct Durations
{
    int noticePauseMs; // a tray notice stays up this long before the run goes on
    int resultHoldMs;  // the install tool holds its report this long
    int pollMs;        // the updater in "install" mode looks for the report this often
    int pollLimit;     // polls without a report before that updater gives up
    int stallLimitMs;  // a transfer that receives nothing this long is given up
    // Test builds only: a pause between asking for a transfer and setting
    // how much of it may wait in memory, as a busy machine may impose.
    int readLimitDelayMs;
    // A transfer that receives less than the rate floor
    // (transfer::minimumBytesPerSecond) over this long is given up too: one
    // byte now and then keeps the stall limit away for ever.
    int slowWindowMs;
};

inline constexpr Durations standard{7000, 7000, 2000, 120, 120 * 1000, 0, 120 * 1000};

// The durations in force: `standard` in the shipped programs.
const Durations &current();

// Replaces the durations for the rest of the process. Only test builds of
// the programs and tests call it, before the first wait; nothing a shipped
// program reads at run time (its environment, a file) reaches it.
void replace(const Durations &durations);

} // namespace waits
