#include "interrupt_p.h"

#include <windows.h>

#include <atomic>

namespace zev::native {

namespace {

std::atomic<bool> caught{false};

// Called on a thread of its own: the program's loop sees the flag. TRUE
// keeps the default handler, which would end the process, from running;
// FALSE for the second one lets it.
BOOL WINAPI noteInterrupt(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    return caught.exchange(true) ? FALSE : TRUE;
}

} // namespace

void catchInterrupts()
{
    ::SetConsoleCtrlHandler(noteInterrupt, TRUE);
}

bool interruptRequested()
{
    return caught.load();
}

void endAsInterrupted()
{
    ::ExitProcess(static_cast<UINT>(0xC000013AL)); // STATUS_CONTROL_C_EXIT
}

} // namespace zev::native
