/*
 * Converts the text to a wide string for the native printer.
 */
#include "console.h"
#include "console_p.h"

namespace platform {

bool printToConsole(const QString &text, ConsoleStream stream)
{
    return zev::native::printToConsole(text.toStdWString(), stream == ConsoleStream::Error);
}

} // namespace platform
