// The pause, and the parts of the platform layer that do nothing on Windows.
#include "check.h"
#include "guienvironment_p.h"
#include "pause_p.h"
#include "useraccount_p.h"

namespace wincheck {
namespace {

// Counts performance-counter ticks, which don't jump when the system clock is set. At 10,000,000
// ticks per second, 25,000 ticks come out as 2.5 ms.
double nowMs()
{
    LARGE_INTEGER frequency{}, counter{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    return double(counter.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

std::wstring environmentBlock()
{
    wchar_t *block = ::GetEnvironmentStringsW();
    const wchar_t *end = block;
    // Each variable ends in a NUL and an empty string ends the block: for "A=1", "B=2" the pointer
    // stops at offset 8.
    while (*end)
        end += wcslen(end) + 1;
    // Both ends are given because a copy from the pointer alone would stop after the first
    // variable.
    std::wstring copy(static_cast<const wchar_t *>(block), end);
    ::FreeEnvironmentStringsW(block);
    return copy;
}

} // namespace

void checkPauseAndSession()
{
    for (unsigned asked : {1u, 250u, 1000u}) {
        const double start = nowMs();
        zev::native::pauseThread(asked);
        const double took = nowMs() - start;
        // Only the lower bound is checked, since a busy machine may wake the thread late.
        check(took >= asked, "pause: lasts at least " + std::to_string(asked) + " ms",
              "took " + std::to_string(took) + " ms");
    }
    check(!zev::native::trayNeedsEventLoop(), "pause: the tray needs no event loop on Windows");

    const zev::native::InvokingUser user = zev::native::invokingUser();
    check(!user.differsFromProcess && user.home.empty(),
          "account: an elevated program keeps the user's own profile");

    const std::wstring before = environmentBlock();
    zev::native::prepareGuiEnvironment();
    check(environmentBlock() == before, "gui environment: nothing to prepare on Windows");
}

} // namespace wincheck
