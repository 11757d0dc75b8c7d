/*
 * Builds a binary patch from an earlier file and a new one. makeDeltaPatch maps both files, and
 * the matcher sorts the earlier file's suffixes, then scans the new file and splits it into
 * entries: bytes copied with a difference, extra bytes taken as they are, and a seek in the
 * earlier file. These go through shared stream writers, which compress in memory while the scan
 * runs. The writers must be opened before the scan and finished before their output is read,
 * because the header, written first, carries their sizes. Errors travel back as text, with an
 * empty string for success.
 */
#include "deltamaker.h"

#include "deltapatch.h"

#include <QCryptographicHash>
#include <QFile>

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Patches are made once on the vendor's machine and fetched by every user:
// the highest level, in the windows the applier accepts.
constexpr int level = 22;
// A new match is taken when it is this many bytes longer than what carrying
// on at the last offset would agree on: below that a new control entry costs
// more than the difference bytes it saves.
constexpr qint64 switchMargin = 8;
constexpr int bufferSize = 1 << 20;

struct CCtxFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// One of the three streams: bytes gathered, compressed into memory in pieces.
class StreamWriter
{
public:
    // An explicit window overrides the one the level would choose, so that the stream stays within
    // the limit given by the caller. With the checksum flag at 0 the frame carries no content
    // checksum.
    QString open(int windowLog)
    {
        context.reset(ZSTD_createCCtx());
        if (!context)
            return QStringLiteral("out of memory for the delta compressor");
        for (const auto &[parameter, value] :
             {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_windowLog, windowLog},
              std::pair{ZSTD_c_checksumFlag, 0}}) {
            const size_t result = ZSTD_CCtx_setParameter(context.get(), parameter, value);
            if (ZSTD_isError(result))
                return QStringLiteral("cannot set up the delta compressor: ") +
                       QLatin1String(ZSTD_getErrorName(result));
        }
        pending.reserve(bufferSize);
        return QString();
    }

    void add(const char *bytes, qint64 length)
    {
        while (length > 0) {
            // Fills the buffer to exactly bufferSize before compressing: with an empty buffer, 2.5
            // MiB makes two compress calls and leaves 512 KiB pending.
            const qint64 room = std::min<qint64>(length, bufferSize - pending.size());
            pending.append(bytes, int(room));
            bytes += room;
            length -= room;
            if (pending.size() == bufferSize)
                failure = compress(ZSTD_e_continue);
        }
    }

    void add(const QByteArray &bytes) { add(bytes.constData(), bytes.size()); }

    // Ends the frame, which must happen before compressed() is read; a stream that got no bytes
    // still becomes a valid empty frame.
    QString finish()
    {
        if (failure.isEmpty())
            failure = compress(ZSTD_e_end);
        return failure;
    }

    const QByteArray &compressed() const { return output; }

private:
    QString compress(ZSTD_EndDirective mode)
    {
        if (!failure.isEmpty())
            return failure;
        ZSTD_inBuffer in{pending.constData(), size_t(pending.size()), 0};
        for (;;) {
            const int at = output.size();
            output.resize(at + int(ZSTD_CStreamOutSize()));
            ZSTD_outBuffer out{output.data() + at, ZSTD_CStreamOutSize(), 0};
            const size_t left = ZSTD_compressStream2(context.get(), &out, &in, mode);
            output.resize(at + int(out.pos));
            if (ZSTD_isError(left))
                return QStringLiteral("cannot compress the delta: ") +
                       QLatin1String(ZSTD_getErrorName(left));
            // When ending, zstd returns 0 once the frame is completely written. When continuing,
            // it is enough that the input is consumed, as zstd may keep data inside its context
            // for a later call.
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                break;
        }
        pending.clear();
        return QString();
    }

    std::unique_ptr<ZSTD_CCtx, CCtxFree> context;
    QByteArray pending;
    QByteArray output;
    QString failure;
};

using Streams = StreamWriter[deltapatch::StreamCount];

// The difference as zero runs, change runs and the changed bytes.
class DifferenceWriter
{
public:
    explicit DifferenceWriter(Streams &streams) : streams(streams) {}

    void add(uchar byte)
    {
        // A zero after changes closes the pair. Differences 0 0 5 7 0 give the pairs (2, 2) and,
        // from finish(), (1, 0), with 5 and 7 in the Changes stream.
        if (byte == 0) {
            if (changes > 0)
                writePair();
            ++zeros;
        } else {
            ++changes;
            const char changed = char(byte);
            streams[deltapatch::Changes].add(&changed, 1);
        }
    }

    void finish()
    {
        if (zeros > 0 || changes > 0)
            writePair();
    }

private:
    void writePair()
    {
        QByteArray number;
        deltapatch::appendNumber(zeros, number);
        streams[deltapatch::ZeroRuns].add(number);
        number.clear();
        deltapatch::appendNumber(changes, number);
        streams[deltapatch::ChangeRuns].add(number);
        zeros = 0;
        changes = 0;
    }

    Streams &streams;
    std::uint64_t zeros = 0;
    std::uint64_t changes = 0;
};

// Keeps plain pointers to both files, so the mappings must outlive it. index() has to succeed
// before run(), whose searches read the suffix array.
class Matcher
{
public:
    Matcher(const uchar *old, qint64 oldSize, const uchar *changed, qint64 newSize)
        : old(old), oldSize(oldSize), changed(changed), newSize(newSize)
    {
    }

    QString index();
    void run(Streams &streams);

private:
    struct Match
    {
        qint64 position = 0;
        qint64 length = 0;
    };

    qint64 commonLength(qint64 oldAt, qint64 newAt) const;
    Match longestMatch(qint64 newAt) const;
    bool agrees(qint64 newAt, qint64 offset) const;
    // Writes the entry held back and holds this one: an entry that writes
    // nothing only moves the position, and joins the one before it.
    void writeEntry(qint64 from, qint64 fromOld, qint64 copy, qint64 extra, qint64 seek,
                    Streams &streams, DifferenceWriter &difference);
    void writeHeld(Streams &streams);

    const uchar *old;
    const qint64 oldSize;
    const uchar *changed;
    const qint64 newSize;
    std::vector<saidx_t> suffixes;
    deltapatch::ControlEntry held;
    bool holding = false;
};

QString Matcher::index()
{
    if (oldSize == 0)
        return QString();
    try {
        suffixes.resize(size_t(oldSize));
    } catch (const std::bad_alloc &) {
        return QStringLiteral("out of memory for the index of %1 bytes").arg(oldSize);
    }
    if (divsufsort(old, suffixes.data(), saidx_t(oldSize)) != 0)
        return QStringLiteral("cannot index the earlier file");
    return QString();
}

qint64 Matcher::commonLength(qint64 oldAt, qint64 newAt) const
{
    const qint64 limit = std::min(oldSize - oldAt, newSize - newAt);
    qint64 length = 0;
    while (length < limit && old[oldAt + length] == changed[newAt + length])
        ++length;
    return length;
}

// Binary search of the suffix array for the new file's bytes from `newAt`;
// the longest match lies next to where they would be sorted in.
Matcher::Match Matcher::longestMatch(qint64 newAt) const
{
    Match best;
    if (oldSize == 0)
        return best;
    const qint64 wanted = newSize - newAt;
    qint64 low = 0;
    qint64 high = oldSize - 1;
    // Narrows to two neighbours, or one entry when the old file has one byte. For old bytes banana
    // the sorted suffixes start at 5, 3, 1, 0, 4, 2; searching nab ends at low 4 and high 5, where
    // na and nana both agree in two bytes, and the first is kept: position 4, length 2.
    while (high - low > 1) {
        const qint64 middle = low + (high - low) / 2;
        const qint64 at = suffixes[size_t(middle)];
        const qint64 length = std::min(oldSize - at, wanted);
        const int order = std::memcmp(old + at, changed + newAt, size_t(length));
        // A suffix that is a prefix of the wanted bytes sorts before them.
        if (order < 0 || (order == 0 && length < wanted))
            low = middle;
        else
            high = middle;
    }
    for (const qint64 candidate : {low, high}) {
        const qint64 at = suffixes[size_t(candidate)];
        const qint64 length = commonLength(at, newAt);
        if (length > best.length)
            best = {at, length};
    }
    return best;
}

bool Matcher::agrees(qint64 newAt, qint64 offset) const
{
    const qint64 oldAt = newAt + offset;
    return oldAt >= 0 && oldAt < oldSize && old[oldAt] == changed[newAt];
}

// Just the control entry is held back; difference and extra bytes go out at once, in new-file
// order. Their order still matches the control entries, since an entry that is merged has no
// bytes.
void Matcher::writeEntry(qint64 from, qint64 fromOld, qint64 copy, qint64 extra, qint64 seek,
                         Streams &streams, DifferenceWriter &difference)
{
    if (holding && copy == 0 && extra == 0) {
        held.seek += seek;
        return;
    }
    writeHeld(streams);
    held = {copy, extra, seek};
    holding = true;
    // The difference wraps modulo 256: new byte 3 over old byte 250 gives 9, and 250 plus 9 gives
    // 3 again.
    for (qint64 i = 0; i < copy; ++i)
        difference.add(uchar(changed[from + i] - old[fromOld + i]));
    streams[deltapatch::Extra].add(reinterpret_cast<const char *>(changed + from + copy), extra);
}

void Matcher::writeHeld(Streams &streams)
{
    if (!holding)
        return;
    QByteArray control;
    deltapatch::appendControl(held, control);
    streams[deltapatch::Control].add(control);
    holding = false;
}

void Matcher::run(Streams &streams)
{
    DifferenceWriter difference(streams);
    // The last entry ended at lastScan in the new file and lastPosition in
    // the old; lastOffset is the old-minus-new offset of the last match.
    qint64 scan = 0;
    Match match;
    qint64 lastScan = 0;
    qint64 lastPosition = 0;
    qint64 lastOffset = 0;
    while (scan < newSize) {
        // How many bytes of the current match would agree anyway when
        // carrying on at the last offset.
        qint64 carriedOn = 0;
        scan += match.length;
        qint64 counted = scan;
        for (; scan < newSize; ++scan) {
            match = longestMatch(scan);
            // Keeps carriedOn as the number of agreeing bytes from scan to the end of the current
            // match. The longest match at the next place is at most one byte shorter, so counted
            // never has to go back, and the byte at scan is taken off before scan moves on.
            for (; counted < scan + match.length; ++counted)
                carriedOn += agrees(counted, lastOffset);
            // Stops on a match no better than carrying on, or on one clearly better. With 11 bytes
            // agreeing anyway, a match of 20 is taken, since 20 is more than 19; with 12 it is
            // not.
            if ((match.length == carriedOn && match.length != 0) ||
                match.length > carriedOn + switchMargin)
                break;
            carriedOn -= agrees(scan, lastOffset);
        }
        // Carrying on covers this match completely, so no entry is written and the scan goes past
        // it. At the end of the new file the remaining bytes must still be written, so the round
        // goes on.
        if (match.length == carriedOn && scan != newSize)
            continue;

        // Stretch the last match forward, as long as it agrees in more than
        // half of its bytes ...
        qint64 forward = 0;
        {
            qint64 same = 0;
            qint64 bestScore = 0;
            // The score is agreeing minus differing bytes, and the best prefix wins. Yes, yes, no,
            // yes, yes scores 1, 2, 1, 2, 3, so the stretch takes all five bytes, across the one
            // that differs.
            for (qint64 i = 0; lastScan + i < scan && lastPosition + i < oldSize;) {
                same += old[lastPosition + i] == changed[lastScan + i];
                ++i;
                if (same * 2 - i > bestScore) {
                    bestScore = same * 2 - i;
                    forward = i;
                }
            }
        }
        // ... and the new one back.
        qint64 backward = 0;
        if (scan < newSize) {
            qint64 same = 0;
            qint64 bestScore = 0;
            for (qint64 i = 1; scan >= lastScan + i && match.position >= i; ++i) {
                same += old[match.position - i] == changed[scan - i];
                if (same * 2 - i > bestScore) {
                    bestScore = same * 2 - i;
                    backward = i;
                }
            }
        }
        // Where they overlap, the border goes where the two agree best.
        if (lastScan + forward > scan - backward) {
            // Say lastScan is 0, forward 10, scan 12 and backward 5: bytes 7 to 9 are claimed
            // twice, an overlap of 3. With toForward 1, forward becomes 8 and backward 4, so both
            // meet at byte 8.
            const qint64 overlap = (lastScan + forward) - (scan - backward);
            qint64 score = 0;
            qint64 bestScore = 0;
            qint64 toForward = 0;
            for (qint64 i = 0; i < overlap; ++i) {
                score += changed[lastScan + forward - overlap + i] ==
                         old[lastPosition + forward - overlap + i];
                score -= changed[scan - backward + i] == old[match.position - backward + i];
                if (score > bestScore) {
                    bestScore = score;
                    toForward = i + 1;
                }
            }
            forward += toForward - overlap;
            backward -= toForward;
        }

        const qint64 extra = (scan - backward) - (lastScan + forward);
        // Distance in the old file from the end of this copy to the start of the next; it may be
        // negative.
        const qint64 seek =
            scan < newSize ? (match.position - backward) - (lastPosition + forward) : 0;
        writeEntry(lastScan, lastPosition, forward, extra, seek, streams, difference);
        lastScan = scan - backward;
        lastPosition = match.position - backward;
        lastOffset = match.position - scan;
    }
    // Without this the last entry would be lost, as an entry is otherwise written when the next
    // one arrives.
    writeHeld(streams);
    difference.finish();
}

} // namespace

// Returns an empty string on success, else the error text. The patch file is opened after matching
// and compressing succeeded, so an earlier failure leaves an existing patch untouched; a later
// write failure can leave a partial one.
QString makeDeltaPatch(const QString &fromPath, const QString &toPath, const QString &patchPath,
                       MadePatch &made)
{
    QFile from(fromPath);
    QFile to(toPath);
    if (!from.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(fromPath, from.errorString());
    if (!to.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(toPath, to.errorString());
    const qint64 fromSize = from.size();
    const qint64 toSize = to.size();
    if (fromSize > deltapatch::maxReferenceSize)
        return QStringLiteral("%1 is too large for a delta patch").arg(fromPath);
    // Empty files cannot be mapped, and need no mapping.
    const uchar *old = fromSize > 0 ? from.map(0, fromSize) : nullptr;
    const uchar *changed = toSize > 0 ? to.map(0, toSize) : nullptr;
    if ((fromSize > 0 && !old) || (toSize > 0 && !changed))
        return QStringLiteral("cannot map %1 or %2").arg(fromPath, toPath);

    Streams streams;
    for (int stream = 0; stream < deltapatch::StreamCount; ++stream) {
        const QString problem = streams[stream].open(deltapatch::maxWindowLog[stream]);
        if (!problem.isEmpty())
            return problem;
    }
    {
        // The block ends the matcher's life, freeing the suffix array before the streams are
        // finished.
        Matcher matcher(old, fromSize, changed, toSize);
        const QString problem = matcher.index();
        if (!problem.isEmpty())
            return problem;
        matcher.run(streams);
    }
    deltapatch::Header header;
    header.resultSize = toSize;
    header.referenceSize = fromSize;
    for (int stream = 0; stream < deltapatch::StreamCount; ++stream) {
        const QString problem = streams[stream].finish();
        if (!problem.isEmpty())
            return problem;
        header.streamSize[stream] = streams[stream].compressed().size();
    }

    QFile patch(patchPath);
    if (!patch.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write %1: %2").arg(patchPath, patch.errorString());
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    made = {};
    const QByteArray head = deltapatch::encodeHeader(header);
    // Points at head and into the writers without copying, so both must live until the loop ends.
    // This order, header first and then the streams by index, is the patch's layout.
    std::vector<const QByteArray *> parts = {&head};
    for (const StreamWriter &stream : streams)
        parts.push_back(&stream.compressed());
    for (const QByteArray *part : parts) {
        if (patch.write(*part) != part->size())
            return QStringLiteral("cannot write %1: %2").arg(patchPath, patch.errorString());
        sha256.addData(*part);
        made.size += part->size();
    }
    if (!patch.flush())
        return QStringLiteral("cannot write %1: %2").arg(patchPath, patch.errorString());
    made.sha256 = QString::fromLatin1(sha256.result().toHex());
    return QString();
}
