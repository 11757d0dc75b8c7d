#pragma once

#include <string>
#include <vector>

namespace zev::native {

// Starts `program` with administrator rights and the given arguments, without
// waiting for it. True when the start was handed to the system; whether the
// user allowed it is not known here. With `endWatch` the start is watched
// where it can be (POSIX: pkexec's exit status, see programEndSeen); -1 is
// left there otherwise.
bool startElevated(const std::wstring &program, const std::vector<std::wstring> &arguments,
                   long long *endWatch = nullptr);

// The parameter text that carries `arguments` through ShellExecuteW, so that
// CommandLineToArgvW on the other side gives them back unchanged. Arguments
// that are plain words stay bare; all others are quoted.
std::wstring windowsParameterText(const std::vector<std::wstring> &arguments);

} // namespace zev::native
