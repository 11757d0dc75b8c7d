/*
 * Writes and reads the fixed header of a delta patch and the numbers its streams hold.
 * encodeHeader and decodeHeader share one layout of little-endian 64-bit fields, so a change to
 * one must be made in the other. appendNumber writes the variable-length numbers that NumberReader
 * takes back a byte at a time, and appendControl maps the signed seek with zigzag before it does
 * the same.
 */
#include "deltapatch.h"

#include <cstring>

namespace deltapatch {

namespace {

void putLittleEndian(std::uint64_t value, char *at)
{
    // Shifting, not copying memory, makes the bytes the same whatever the machine's own byte
    // order.
    for (int i = 0; i < 8; ++i)
        at[i] = char((value >> (8 * i)) & 0xff);
}

std::uint64_t littleEndian(const char *at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | std::uint8_t(at[i]);
    return value;
}

} // namespace

void appendNumber(std::uint64_t value, QByteArray &out)
{
    // The top bit of a byte says that more follow: 300 becomes 0xAC 0x02. Zero skips the loop and
    // still takes one byte.
    while (value >= 0x80) {
        out.append(char(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.append(char(value));
}

QByteArray encodeHeader(const Header &header)
{
    QByteArray bytes(headerSize, '\0');
    std::memcpy(bytes.data(), magic, sizeof magic);
    putLittleEndian(std::uint64_t(header.resultSize), bytes.data() + 4);
    putLittleEndian(std::uint64_t(header.referenceSize), bytes.data() + 12);
    for (int stream = 0; stream < StreamCount; ++stream)
        putLittleEndian(std::uint64_t(header.streamSize[stream]), bytes.data() + 20 + 8 * stream);
    return bytes;
}

QString decodeHeader(const QByteArray &bytes, qint64 patchSize, Header &header)
{
    // Filled in again only after the last check, so a refused patch leaves every size at zero.
    header = {};
    if (bytes.size() < headerSize || patchSize < headerSize)
        return QStringLiteral("patch is shorter than its header");
    if (std::memcmp(bytes.constData(), magic, sizeof magic) != 0)
        return QStringLiteral("patch is not a delta patch");
    std::uint64_t sizes[2 + StreamCount];
    for (int i = 0; i < 2 + StreamCount; ++i) {
        sizes[i] = littleEndian(bytes.constData() + 4 + 8 * i);
        if (sizes[i] > largestSize)
            return QStringLiteral("delta patch header states a size beyond 2^53");
    }
    // Each below 2^53, so the sum cannot wrap.
    std::uint64_t streams = 0;
    for (int stream = 0; stream < StreamCount; ++stream)
        streams += sizes[2 + stream];
    if (streams != std::uint64_t(patchSize - headerSize))
        return QStringLiteral("delta patch streams do not add up to the patch");
    header.resultSize = qint64(sizes[0]);
    header.referenceSize = qint64(sizes[1]);
    for (int stream = 0; stream < StreamCount; ++stream)
        header.streamSize[stream] = qint64(sizes[2 + stream]);
    return QString();
}

void appendControl(const ControlEntry &entry, QByteArray &out)
{
    appendNumber(std::uint64_t(entry.copy), out);
    appendNumber(std::uint64_t(entry.extra), out);
    appendNumber(zigzag(entry.seek), out);
}

NumberReader::Step NumberReader::push(std::uint8_t byte)
{
    if (shift == 0)
        accumulating = 0;
    // A ninth group of seven bits would pass 63 bits.
    if (shift > 56 || (shift == 56 && byte > 0x7f))
        return Refused;
    accumulating |= std::uint64_t(byte & 0x7f) << shift;
    // The shift doubles as the state: it is nonzero only between the bytes of one number, which is
    // what inside() reports.
    if (byte & 0x80) {
        shift += 7;
        return More;
    }
    result = accumulating;
    shift = 0;
    return Done;
}

std::uint64_t zigzag(qint64 value)
{
    // Small seeks of either sign stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
    return (std::uint64_t(value) << 1) ^ std::uint64_t(value >> 63);
}

qint64 unzigzag(std::uint64_t value)
{
    // The low bit is the sign: 3 gives 1 ^ -1, which is -2.
    return qint64(value >> 1) ^ -qint64(value & 1);
}

} // namespace deltapatch
