#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The delta patch, "<file_name>.<from md5>.<to md5>.zvd": the publisher's
// second patch format beside the zstd frame. It wins on executables, where a
// new release moves most code by a few bytes and shifts the addresses in it:
// the result is described as long runs of the reference, each with a byte-wise
// difference that is mostly zeros, plus the bytes found nowhere in it.
//
// Layout (all numbers little-endian):
//
//   offset  bytes  field
//   0       4      magic "ZVD1"
//   4       8      result size
//   12      8      reference size (the earlier file the patch starts from)
//   20      5 x 8  the sizes of the five streams, in the order below
//   60             the streams: control, zero runs, change runs, changes, extra
//
// The header's stream sizes account for every byte after it. Each stream is
// one zstd frame, its window no larger than `maxWindowLog` of that stream
// says, so that the five decoders' windows together stay within 19 MiB.
// Numbers in the streams are unsigned LEB128 (seven bits a byte, low first).
//
// The control stream holds entries of three numbers each: a copy length, an
// extra length and a seek (signed: zigzag-mapped). The applier keeps a
// reading position in the reference, from 0. Each entry writes `copy` bytes,
// each the reference's byte at the position plus (modulo 256) the next byte of
// the difference, advancing the position; then the next `extra` bytes of the
// extra stream; then moves the position by `seek`.
//
// The difference, the bytes of all copies one after the other, is mostly
// zeros: it is held as pairs of a zero run (a number of the zero-runs stream)
// and a change run (a number of the change-runs stream) whose bytes are the
// next ones of the changes stream. Apart from the first pair, a zero run is
// never empty; apart from the last, a change run is never empty.
//
// A copy never reads outside the reference and the position never leaves
// 0..reference size; no entry but the first writes nothing; the entries write
// exactly the result size; every stream is used to its end. Anything else
// refuses the patch. The applier's work is so bounded by the result's size.
namespace deltapatch {

inline const QString suffix = QStringLiteral(".zvd");
inline constexpr char magic[4] = {'Z', 'V', 'D', '1'};
inline constexpr int headerSize = 60;

enum Stream { Control, ZeroRuns, ChangeRuns, Changes, Extra, StreamCount };

// Windows of the streams' frames (a power of two). The streams of numbers
// are small; the changes and the extra bytes are at most the result.
inline constexpr int maxWindowLog[StreamCount] = {20, 20, 20, 23, 23};

// The largest reference the publisher indexes (its suffix array has 32-bit
// entries); for larger files it makes the zstd frame only.
inline constexpr qint64 maxReferenceSize = 0x7fffffff;

// No file the publisher lists is larger (a double holds it exactly).
inline constexpr std::uint64_t largestSize = std::uint64_t(1) << 53;

struct Header
{
    qint64 resultSize = 0;
    qint64 referenceSize = 0;
    qint64 streamSize[StreamCount] = {};
};

QByteArray encodeHeader(const Header &header);

// Reads the header of a patch of `patchSize` bytes from its first
// `headerSize` bytes. Empty on success, else why it is refused: a wrong
// magic, a size beyond `largestSize`, or stream sizes that do not add up to
// the patch.
QString decodeHeader(const QByteArray &bytes, qint64 patchSize, Header &header);

struct ControlEntry
{
    qint64 copy = 0;
    qint64 extra = 0;
    qint64 seek = 0;
};

// Appends the entry's three numbers to `out`.
void appendControl(const ControlEntry &entry, QByteArray &out);
void appendNumber(std::uint64_t value, QByteArray &out);

// Reads one number of a stream, byte by byte: feed bytes until
// `push` answers Done (the value is in `value`) or Refused (more than 63 bits).
class NumberReader
{
public:
    enum Step { More, Done, Refused };
    Step push(std::uint8_t byte);
    std::uint64_t value() const { return result; }
    bool inside() const { return shift != 0; }

private:
    std::uint64_t accumulating = 0;
    std::uint64_t result = 0;
    int shift = 0;
};

// The seek's zigzag form, both directions.
std::uint64_t zigzag(qint64 value);
qint64 unzigzag(std::uint64_t value);

} // namespace deltapatch
