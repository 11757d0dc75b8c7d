/*
 * Turns a caught SIGINT, SIGTERM or SIGHUP into a flag that the program's loops poll, and can
 * later end the process by that same signal.
 */
#include "interrupt_p.h"

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

namespace zev::native {

namespace {

volatile std::sig_atomic_t caught = 0;

void noteInterrupt(int signal)
{
    caught = signal;
}

} // namespace

void catchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    // Once only: the next one takes its default action.
    action.sa_flags = SA_RESETHAND;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

bool interruptRequested()
{
    return caught != 0;
}

void endAsInterrupted()
{
    const int signal = caught != 0 ? int(caught) : SIGINT;
    std::signal(signal, SIG_DFL);
    ::raise(signal);
    // Reached only if the raised signal did not end the process, for example because it is
    // blocked; SIGINT (2) then gives status 130.
    std::_Exit(128 + signal);
}

} // namespace zev::native
