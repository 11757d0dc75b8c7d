#include "elevatedstart_p.h"

namespace zev::native {
namespace {

bool isPlainWord(const std::wstring &argument)
{
    if (argument.empty())
        return false;
    for (wchar_t c : argument) {
        if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')))
            return false;
    }
    return true;
}

// CommandLineToArgvW rules: backslashes are literal unless they precede a
// double quote; then each pair stands for one backslash and an odd one
// escapes the quote.
void appendQuoted(std::wstring &text, const std::wstring &argument)
{
    text += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            text.append(backslashes * 2 + 1, L'\\');
        } else {
            text.append(backslashes, L'\\');
        }
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    text += L'"';
}

} // namespace

std::wstring windowsParameterText(const std::vector<std::wstring> &arguments)
{
    std::wstring text;
    for (const std::wstring &argument : arguments) {
        if (!text.empty())
            text += L' ';
        if (isPlainWord(argument))
            text += argument;
        else
            appendQuoted(text, argument);
    }
    return text;
}

} // namespace zev::native
