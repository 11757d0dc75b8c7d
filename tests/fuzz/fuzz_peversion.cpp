// libFuzzer target: the PE version-resource reader over bytes in memory.
#include "peversion.h"

#include <cstring>

namespace {

class MemorySource : public zev::native::ByteSource
{
public:
    MemorySource(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void *out, std::size_t length) override
    {
        if (offset > size_ || length > size_ - offset)
            return false;
        if (length > 0)
            std::memcpy(out, data_ + offset, length);
        return true;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    MemorySource source(data, size);
    const std::wstring version = zev::native::readPeFileVersion(source);
    // The text comes from one version resource, whose length is 16-bit.
    if (version.size() >= 32768)
        __builtin_trap();
    return 0;
}
