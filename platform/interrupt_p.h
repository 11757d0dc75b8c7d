/*
 * Declares the interrupt calls that each platform implements in its own way.
 */
#pragma once

namespace zev::native {

void catchInterrupts();
bool interruptRequested();
[[noreturn]] void endAsInterrupted();

} // namespace zev::native
