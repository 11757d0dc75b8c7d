#pragma once

#include <QString>

namespace platform {

enum class ConsoleStream { Output, Error };

// Prints `text` as it stands to the standard output or error of whoever
// started the program. A Windows GUI-subsystem program has none of its own:
// it writes where its handle was redirected (a file, a pipe), else to the
// console of the program that started it (a command prompt), else nowhere.
// False when the text reached nothing.
bool printToConsole(const QString &text, ConsoleStream stream);

} // namespace platform
