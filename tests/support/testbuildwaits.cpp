// Linked into the test builds of the two programs, never into the shipped
// ones: their deliberate waits shortened, so that a test does not sit out
// a seven-second notice or report hold on every run. A test that needs
// other values names them in ZEV_TEST_WAITS, for example
// "stallLimitMs=2000,pollLimit=5"; the shipped programs have no such hook.
#include "testbuildwaits.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void applyNamed(waits::Durations &durations, const std::string &name, int value)
{
    if (name == "noticePauseMs")
        durations.noticePauseMs = value;
    else if (name == "resultHoldMs")
        durations.resultHoldMs = value;
    else if (name == "pollMs")
        durations.pollMs = value;
    else if (name == "pollLimit")
        durations.pollLimit = value;
    else if (name == "stallLimitMs")
        durations.stallLimitMs = value;
    else if (name == "readLimitDelayMs")
        durations.readLimitDelayMs = value;
    else if (name == "slowWindowMs")
        durations.slowWindowMs = value;
}

waits::Durations testDurations()
{
    waits::Durations durations = testsupport::testBuildWaits;
    const char *named = std::getenv("ZEV_TEST_WAITS");
    if (!named)
        return durations;
    std::string rest = named;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos)
            continue;
        char *end = nullptr;
        const long value = std::strtol(item.c_str() + equals + 1, &end, 10);
        if (*end == '\0' && value >= 0 && value <= 3600 * 1000)
            applyNamed(durations, item.substr(0, equals), int(value));
    }
    return durations;
}

// Before main(): the programs read the durations only once their run begins.
[[maybe_unused]] const bool replaced = (waits::replace(testDurations()), true);

} // namespace
