#pragma once

#include <cstddef>
#include <string>

namespace zev::native {

// Writes the executable resource of type "EXE" with the given id out of the
// running program to `path`, replacing the file there. False when there is no
// such resource or the file could not be written whole.
bool writeExeResource(unsigned short id, const std::wstring &path);

// Where programs carry no Windows resources, the build links the bytes in
// and registers them here before main() runs.
void registerExeResource(unsigned short id, const unsigned char *data, std::size_t size);

} // namespace zev::native
