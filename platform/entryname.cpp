/*
 * Judges a single path component by its text alone, without asking the file system, so the answer
 * is the same whether or not the entry exists.
 */
#include "entryname_p.h"

namespace zev::native {
namespace {

bool isDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// "~" and one or more digits, ending the name or its stem: "PROGRA~1",
// "ZEVUPT~1.EXE".
bool hasShortNameForm(const std::wstring &name)
{
    for (std::size_t tilde = name.find(L'~'); tilde != std::wstring::npos;
         tilde = name.find(L'~', tilde + 1)) {
        std::size_t end = tilde + 1;
        while (end < name.size() && isDigit(name[end]))
            ++end;
        // At least one digit must follow the tilde: "A~" and "A~1B" do not match, while "A~B~12.x"
        // is caught at its second tilde.
        if (end > tilde + 1 && (end == name.size() || name[end] == L'.'))
            return true;
    }
    return false;
}

} // namespace

bool isPlainEntryName(const std::wstring &name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    for (const wchar_t c : name) {
        if (c < 0x20 || c == 0x7f || c == L'/' || c == L'\\' || c == L':')
            return false;
    }
    const wchar_t last = name.back();
    return last != L'.' && last != L' ' && !hasShortNameForm(name);
}

} // namespace zev::native
