#include "peversion.h"

#include <cstring>
#include <initializer_list>
#include <vector>

// Reads the version resource the way the Windows loader and the version API
// find it in a file opened as data: RVAs go through the section table, the
// resource tree is walked type -> name -> language, and the VS_VERSIONINFO
// tree is searched block by block. Every structure is bounded by the file and
// by the block that encloses it; anything out of place yields no version.

namespace zev::native {
namespace {

constexpr std::uint16_t resourceTypeVersion = 16; // RT_VERSION
constexpr std::uint16_t versionInfoId = 1;        // VS_VERSION_INFO
constexpr std::uint16_t languageNeutral = 0x0000;
constexpr std::uint16_t languageEnglishUs = 0x0409;
constexpr std::uint32_t highBit = 0x80000000u;

std::uint16_t le16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool read16(ByteSource &source, std::uint64_t offset, std::uint16_t &value)
{
    unsigned char bytes[2];
    if (!source.read(offset, bytes, sizeof bytes))
        return false;
    value = le16(bytes);
    return true;
}

bool read32(ByteSource &source, std::uint64_t offset, std::uint32_t &value)
{
    unsigned char bytes[4];
    if (!source.read(offset, bytes, sizeof bytes))
        return false;
    value = le32(bytes);
    return true;
}

bool fits(const ByteSource &source, std::uint64_t offset, std::uint64_t length)
{
    const std::uint64_t size = source.size();
    return offset <= size && length <= size - offset;
}

struct PeImage
{
    std::uint64_t sectionTable = 0;
    std::uint16_t sectionCount = 0;
    std::uint32_t resourceRva = 0;
    std::uint32_t resourceSize = 0;
};

bool readHeaders(ByteSource &source, PeImage &image)
{
    unsigned char dos[64];
    if (!source.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    const std::uint64_t nt = le32(dos + 0x3c);

    unsigned char signature[4];
    if (!source.read(nt, signature, sizeof signature) ||
        std::memcmp(signature, "PE\0\0", sizeof signature) != 0)
        return false;

    unsigned char fileHeader[20];
    if (!source.read(nt + 4, fileHeader, sizeof fileHeader))
        return false;
    image.sectionCount = le16(fileHeader + 2);
    const std::uint16_t optionalSize = le16(fileHeader + 16);
    const std::uint64_t optional = nt + 4 + sizeof fileHeader;
    image.sectionTable = optional + optionalSize;

    std::uint16_t magic = 0;
    if (!read16(source, optional, magic))
        return false;
    // The loader reads the directories at their fixed place for the header
    // kind, whatever SizeOfOptionalHeader says; only the count limits them.
    std::uint64_t countAt = 0;
    if (magic == 0x10b)
        countAt = optional + 92; // PE32
    else if (magic == 0x20b)
        countAt = optional + 108; // PE32+
    else
        return false;
    std::uint32_t directoryCount = 0;
    if (!read32(source, countAt, directoryCount) || directoryCount <= 2)
        return false;
    const std::uint64_t resourceEntry = countAt + 4 + 2 * 8;
    return read32(source, resourceEntry, image.resourceRva) &&
           read32(source, resourceEntry + 4, image.resourceSize);
}

// The first section whose raw data covers the RVA maps it to a file offset.
bool rvaToOffset(ByteSource &source, const PeImage &image, std::uint32_t rva, std::uint64_t &offset)
{
    for (std::uint16_t i = 0; i < image.sectionCount; ++i) {
        unsigned char header[24];
        if (!source.read(image.sectionTable + 40u * i, header, sizeof header))
            return false;
        const std::uint32_t address = le32(header + 12);
        const std::uint32_t rawSize = le32(header + 16);
        const std::uint32_t rawPointer = le32(header + 20);
        if (rva >= address && std::uint64_t(rva) < std::uint64_t(address) + rawSize) {
            offset = std::uint64_t(rawPointer) + (rva - address);
            return true;
        }
    }
    return false;
}

// One level of the resource tree. Offsets in it are relative to the root.
class ResourceDirectory
{
public:
    ResourceDirectory(ByteSource &source, std::uint64_t root) : source_(source), root_(root) {}

    bool open(std::uint32_t offset)
    {
        unsigned char header[16];
        const std::uint64_t at = root_ + offset;
        if (!source_.read(at, header, sizeof header))
            return false;
        named_ = le16(header + 12);
        ids_ = le16(header + 14);
        entries_ = at + sizeof header;
        return fits(source_, entries_, 8ull * static_cast<unsigned>(named_ + ids_));
    }

    // Binary search over the id entries, as the loader does; the entry must
    // be a subdirectory or a data entry as asked.
    bool findId(std::uint16_t id, bool wantDirectory, std::uint32_t &target)
    {
        int low = named_;
        int high = named_ + ids_ - 1;
        while (low <= high) {
            const int middle = (low + high) / 2;
            std::uint32_t name = 0;
            std::uint32_t data = 0;
            if (!entry(middle, name, data))
                return false;
            const std::uint16_t entryId = static_cast<std::uint16_t>(name & 0xffff);
            if (entryId == id) {
                if (((data & highBit) != 0) != wantDirectory)
                    return false;
                target = data & ~highBit;
                return true;
            }
            if (entryId > id)
                high = middle - 1;
            else
                low = middle + 1;
        }
        return false;
    }

    bool firstData(std::uint32_t &target)
    {
        for (int i = 0; i < named_ + ids_; ++i) {
            std::uint32_t name = 0;
            std::uint32_t data = 0;
            if (!entry(i, name, data))
                return false;
            if ((data & highBit) == 0) {
                target = data;
                return true;
            }
        }
        return false;
    }

private:
    bool entry(int index, std::uint32_t &name, std::uint32_t &data)
    {
        unsigned char bytes[8];
        if (!source_.read(entries_ + 8ull * static_cast<unsigned>(index), bytes, sizeof bytes))
            return false;
        name = le32(bytes);
        data = le32(bytes + 4);
        return true;
    }

    ByteSource &source_;
    std::uint64_t root_;
    std::uint64_t entries_ = 0;
    int named_ = 0;
    int ids_ = 0;
};

// The VS_VERSIONINFO resource data, at most 64 KiB (its length is 16-bit).
bool readVersionResource(ByteSource &source, std::vector<unsigned char> &data)
{
    PeImage image;
    std::uint64_t root = 0;
    if (!readHeaders(source, image) || image.resourceRva == 0 || image.resourceSize < 16 ||
        !rvaToOffset(source, image, image.resourceRva, root))
        return false;

    // The walk has a fixed depth of three levels, so an entry that points
    // back to an enclosing directory cannot make it loop.
    ResourceDirectory types(source, root);
    std::uint32_t namesAt = 0;
    if (!types.open(0) || !types.findId(resourceTypeVersion, true, namesAt))
        return false;
    ResourceDirectory names(source, root);
    std::uint32_t languagesAt = 0;
    if (!names.open(namesAt) || !names.findId(versionInfoId, true, languagesAt))
        return false;
    // The loader's choice for an English (US) user asking for no particular
    // language: neutral, then the user's language, then whatever comes first.
    ResourceDirectory languages(source, root);
    std::uint32_t dataEntryAt = 0;
    if (!languages.open(languagesAt) || !(languages.findId(languageNeutral, false, dataEntryAt) ||
                                          languages.findId(languageEnglishUs, false, dataEntryAt) ||
                                          languages.firstData(dataEntryAt)))
        return false;

    unsigned char dataEntry[8];
    if (!source.read(root + dataEntryAt, dataEntry, sizeof dataEntry))
        return false;
    const std::uint32_t dataRva = le32(dataEntry);
    const std::uint32_t dataSize = le32(dataEntry + 4);
    std::uint64_t dataAt = 0;
    std::uint16_t rootLength = 0;
    if (!rvaToOffset(source, image, dataRva, dataAt) || !fits(source, dataAt, dataSize) ||
        !read16(source, dataAt, rootLength) || rootLength > dataSize)
        return false;
    data.resize(rootLength);
    return source.read(dataAt, data.data(), data.size());
}

std::size_t align4(std::size_t offset)
{
    return (offset + 3) & ~std::size_t(3);
}

// One node of the version tree: WORD length, WORD value length, WORD type
// (1 text, 0 binary), NUL-terminated UTF-16 key, value, children, each part
// aligned to four bytes from the start of the resource.
struct Block
{
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t key = 0;
    std::size_t keyLength = 0; // in UTF-16 units, without the NUL
    std::size_t value = 0;
    std::uint16_t valueLength = 0; // bytes for binary values, units for text
    std::size_t children = 0;
};

bool parseBlock(const std::vector<unsigned char> &data, std::size_t begin, std::size_t limit,
                Block &block)
{
    if (begin > limit || limit - begin < 6)
        return false;
    const std::uint16_t length = le16(&data[begin]);
    if (length < 6 || length > limit - begin)
        return false;
    block.begin = begin;
    block.end = begin + length;
    block.valueLength = le16(&data[begin + 2]);
    const bool text = le16(&data[begin + 4]) == 1;
    block.key = begin + 6;
    std::size_t at = block.key;
    for (;;) {
        if (block.end - at < 2)
            return false;
        if (le16(&data[at]) == 0)
            break;
        at += 2;
    }
    block.keyLength = (at - block.key) / 2;
    block.value = align4(at + 2);
    block.children = align4(block.value + std::size_t(block.valueLength) * (text ? 2 : 1));
    return true;
}

// Sub-block names match without regard to letter case, as in VerQueryValueW:
// real string tables are mostly called "040904B0" while the query says "040904b0".
bool keyMatches(const std::vector<unsigned char> &data, const Block &block, const char *name)
{
    const std::size_t length = std::strlen(name);
    if (block.keyLength != length)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint16_t unit = le16(&data[block.key + 2 * i]);
        if (unit >= 'A' && unit <= 'Z')
            unit = static_cast<std::uint16_t>(unit - 'A' + 'a');
        char wanted = name[i];
        if (wanted >= 'A' && wanted <= 'Z')
            wanted = static_cast<char>(wanted - 'A' + 'a');
        if (unit != static_cast<unsigned char>(wanted))
            return false;
    }
    return true;
}

// The first child with that name, as the version API takes it.
bool findChild(const std::vector<unsigned char> &data, const Block &parent, const char *name,
               Block &child)
{
    std::size_t at = parent.children;
    while (at < parent.end) {
        if (!parseBlock(data, at, parent.end, child))
            return false;
        if (keyMatches(data, child, name))
            return true;
        at = child.begin + align4(child.end - child.begin);
    }
    return false;
}

bool findPath(const std::vector<unsigned char> &data, Block block,
              std::initializer_list<const char *> path, Block &found)
{
    for (const char *name : path) {
        Block child;
        if (!findChild(data, block, name, child))
            return false;
        block = child;
    }
    found = block;
    return true;
}

void appendHex4(char *out, std::uint16_t value)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 3; i >= 0; --i) {
        out[i] = digits[value & 0xf];
        value = static_cast<std::uint16_t>(value >> 4);
    }
}

// The text runs to its NUL; it cannot run past its own block.
std::wstring blockText(const std::vector<unsigned char> &data, const Block &block)
{
    std::wstring text;
    std::size_t at = block.value;
    while (at < block.end && block.end - at >= 2) {
        const std::uint16_t unit = le16(&data[at]);
        if (unit == 0)
            break;
        at += 2;
        if constexpr (sizeof(wchar_t) >= 4) {
            if (unit >= 0xd800 && unit <= 0xdbff && block.end - at >= 2) {
                const std::uint16_t low = le16(&data[at]);
                if (low >= 0xdc00 && low <= 0xdfff) {
                    text +=
                        static_cast<wchar_t>(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                    at += 2;
                    continue;
                }
            }
        }
        text += static_cast<wchar_t>(unit);
    }
    return text;
}

} // namespace

std::wstring readPeFileVersion(ByteSource &source)
{
    std::vector<unsigned char> data;
    if (!readVersionResource(source, data))
        return {};

    Block root;
    // A key that starts right at byte 4 marks the 16-bit (ANSI) layout,
    // which a PE file does not carry.
    if (data.size() < 6 || data[4] >= ' ' || !parseBlock(data, 0, data.size(), root))
        return {};

    Block translation;
    if (!findPath(data, root, {"VarFileInfo", "Translation"}, translation) ||
        translation.valueLength < 4 || translation.end < translation.value ||
        translation.end - translation.value < 4)
        return {};
    char table[9] = {};
    appendHex4(table, le16(&data[translation.value]));
    appendHex4(table + 4, le16(&data[translation.value + 2]));

    Block fileVersion;
    if (!findPath(data, root, {"StringFileInfo", table, "FileVersion"}, fileVersion))
        return {};
    return blockText(data, fileVersion);
}

} // namespace zev::native
