#pragma once

#include "posixstring_p.h"

#include <string>
#include <vector>

namespace zev::native {

// A NULL-terminated argv for execv, built in full before fork: after it, a
// child of a threaded process may only make async-signal-safe calls.
class ArgumentVector
{
public:
    ArgumentVector(std::vector<std::string> leading, const std::wstring &program,
                   const std::vector<std::wstring> &arguments)
        : text_(std::move(leading))
    {
        text_.push_back(toUtf8(program));
        for (const std::wstring &argument : arguments)
            text_.push_back(toUtf8(argument));
        for (std::string &entry : text_)
            pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    ArgumentVector(const ArgumentVector &) = delete;
    ArgumentVector &operator=(const ArgumentVector &) = delete;

    char *const *data() const { return pointers_.data(); }
    const char *program() const { return pointers_.front(); }

private:
    std::vector<std::string> text_;
    std::vector<char *> pointers_;
};

} // namespace zev::native
