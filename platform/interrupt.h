#pragma once

namespace platform {

// From here on an interrupt (Ctrl-C; on POSIX also SIGTERM and SIGHUP) only
// asks the program to stop: interruptRequested() turns true, and the
// program's own loops end their work and clean up. A second interrupt ends
// the program at once, as the system would have.
void catchInterrupts();
bool interruptRequested();

// Ends the process the way the interrupt that was caught would have (POSIX:
// that signal, with its default action; Windows: STATUS_CONTROL_C_EXIT).
[[noreturn]] void endAsInterrupted();

} // namespace platform
