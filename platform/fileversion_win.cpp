/*
 * Finds a version text in two ways: by path through the system's version calls, or from an open
 * handle through the PE reader, which pulls bytes from a source bounded by the file size taken
 * beforehand. The handle stays open and remains the caller's to close.
 */
#include "fileversion_p.h"
#include "peversion.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace zev::native {
namespace {

class HandleSource : public ByteSource
{
public:
    HandleSource(HANDLE handle, std::uint64_t size) : handle_(handle), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void *out, std::size_t length) override
    {
        if (offset > size_ || length > size_ - offset)
            return false;
        auto *bytes = static_cast<char *>(out);
        while (length > 0) {
            // The offset goes with each read, as pread's does on POSIX.
            OVERLAPPED at{};
            // The 64-bit offset is split into halves: 0x100000010 gives Offset 0x10 and OffsetHigh
            // 1.
            at.Offset = DWORD(offset);
            at.OffsetHigh = DWORD(offset >> 32);
            DWORD got = 0;
            // ReadFile takes a 32-bit count, so a longer request goes in pieces of at most 256
            // MiB.
            const DWORD wanted = DWORD(length > 0x10000000 ? 0x10000000 : length);
            if (!::ReadFile(handle_, bytes, wanted, &got, &at) || got == 0)
                return false;
            bytes += got;
            offset += got;
            length -= got;
        }
        return true;
    }

private:
    HANDLE handle_;
    std::uint64_t size_;
};

} // namespace

std::wstring fileVersionOfOpenFile(void *handle)
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size) || size.QuadPart < 0)
        return {};
    HandleSource source(handle, std::uint64_t(size.QuadPart));
    return readPeFileVersion(source);
}

std::wstring fileVersion(const std::wstring &path)
{
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
    if (size == 0)
        return {};
    std::vector<unsigned char> info(size + 1);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, info.data()))
        return {};

    WORD *translation = nullptr;
    UINT translationBytes = 0;
    // At least one pair of two WORDs, 4 bytes, must be there; only the first pair is used.
    if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                          reinterpret_cast<void **>(&translation), &translationBytes)
        || translationBytes < 2 * sizeof(WORD))
        return {};

    wchar_t subBlock[64];
    // Each WORD becomes four hex digits: 0x0409 and 0x04b0 give
    // \StringFileInfo\040904b0\FileVersion, 36 characters, which fits the buffer.
    std::swprintf(subBlock, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", translation[0],
                  translation[1]);
    wchar_t *text = nullptr;
    UINT textLength = 0;
    if (!::VerQueryValueW(info.data(), subBlock, reinterpret_cast<void **>(&text), &textLength)
        || !text)
        return {};
    // The text points into info, so it is copied out before that buffer is freed.
    return std::wstring(text);
}

} // namespace zev::native
