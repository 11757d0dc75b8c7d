#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zev::native {

// Random access to the bytes of a file, so the reader fetches only the
// headers and the resource data it needs.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` with `length` bytes from `offset`; false if they are not all there.
    virtual bool read(std::uint64_t offset, void *out, std::size_t length) = 0;
};

// The "FileVersion" string of a PE file's version resource, as the Windows
// version API reports it for the first "\VarFileInfo\Translation" pair; empty
// for anything that is not a well-formed PE file with such a string.
std::wstring readPeFileVersion(ByteSource &source);

} // namespace zev::native
