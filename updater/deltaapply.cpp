/*
 * Rebuilds a file from an older reference file and a patch made of several zstd streams. Each
 * entry of the control stream gives three numbers: how many reference bytes to copy with a
 * difference added, how many new bytes to take from the extra stream, and how far to move in the
 * reference afterwards. The difference is itself put together from zero runs, change runs and
 * changed bytes. Output gathers in one piece that is digested as it is written. Failures travel up
 * as a text, empty meaning success, and the first one ends the work.
 */
#include "deltaapply.h"

#include "deltapatch.h"
#include "filespace.h"

#include <QCryptographicHash>
#include <QFile>

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace patchapply {

namespace {

using deltapatch::StreamCount;

// The reference window, the result's and the difference's pieces.
constexpr qint64 pieceSize = 1024 * 1024;
// Compressed bytes fetched per refill. Each stream has its own buffer of this size, so the five
// named below take 320 KiB together.
constexpr qint64 inputSize = 64 * 1024;

// Ordered by stream number, because open() picks the name by index; the names appear in failure
// texts only.
const char *const streamNames[StreamCount] = {"control", "zero-runs", "change-runs", "changes",
                                              "extra"};

// Lets a unique_ptr own the decoder, so it is freed on early returns as well.
struct DCtxFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// One stream of the patch: its bytes read from the patch file in pieces and
// decoded as asked for. The streams share the one opening of the patch, each
// reading at its own offset.
class StreamReader
{
public:
    // Sets the stream up without reading from it yet. The patch is kept by pointer and has to stay
    // open for as long as the stream is read.
    QString open(QFile &patch, qint64 offset, qint64 size, int stream)
    {
        name = QLatin1String(streamNames[stream]);
        file = &patch;
        at = offset;
        left = size;
        context.reset(ZSTD_createDCtx());
        if (!context)
            return QStringLiteral("out of memory for the patch decoder");
        // A frame that asks for a larger window is refused by the decoder.
        const size_t result = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                                     deltapatch::maxWindowLog[stream]);
        if (ZSTD_isError(result))
            return QStringLiteral("cannot set up the patch decoder: ") +
                   QLatin1String(ZSTD_getErrorName(result));
        // The input starts out as used up, 0 of 0 bytes, which makes the first readSome() fetch a
        // piece.
        input.resize(int(inputSize));
        in = {input.constData(), 0, 0};
        return QString();
    }

    // Decodes up to `most` bytes into `into`: how many (0 at the frame's
    // end), or -1 with `why` set.
    qint64 readSome(char *into, qint64 most, QString &why)
    {
        ZSTD_outBuffer out{into, size_t(most), 0};
        // The decoder can take input without giving output, so it is called until at least one
        // byte comes out. That leaves 0 as a clear sign of the frame's end. Callers ask for at
        // least one byte.
        while (out.pos == 0) {
            if (frameEnded)
                return 0;
            if (in.pos == in.size && left > 0) {
                // The seek is needed at each refill, since the other streams move the position of
                // the shared file in between.
                const qint64 got =
                    file->seek(at) ? file->read(input.data(), std::min(left, inputSize)) : -1;
                if (got <= 0) {
                    why = QStringLiteral("cannot read the patch");
                    return -1;
                }
                at += got;
                left -= got;
                in = {input.constData(), size_t(got), 0};
            }
            const size_t consumedBefore = in.pos;
            // Called even when no input is left, because the decoder may still hold output that
            // did not fit into an earlier, smaller buffer.
            const size_t result = ZSTD_decompressStream(context.get(), &out, &in);
            if (ZSTD_isError(result)) {
                why = QStringLiteral("patch %1 stream does not decode: %2")
                          .arg(name, QLatin1String(ZSTD_getErrorName(result)));
                return -1;
            }
            // Zero means the frame is complete and its output handed over. Bytes may have come out
            // in this same call, so the end is noted here and reported once a call yields nothing.
            // Without an end, a call that neither takes nor gives anything with the input used up
            // means the frame is incomplete; without that test the loop would not finish.
            if (result == 0)
                frameEnded = true;
            else if (out.pos == 0 && in.pos == consumedBefore && in.pos == in.size && left == 0) {
                why = QStringLiteral("patch %1 stream is cut short").arg(name);
                return -1;
            }
        }
        return qint64(out.pos);
    }

    // readSome() may give fewer bytes than asked for, so this repeats until `length` is filled; a
    // stream that ends earlier is a failure here, not a short read.
    QString readExactly(char *into, qint64 length)
    {
        QString why;
        while (length > 0) {
            const qint64 got = readSome(into, length, why);
            if (got < 0)
                return why;
            if (got == 0)
                return QStringLiteral("patch %1 stream ends before its entries").arg(name);
            into += got;
            length -= got;
        }
        return QString();
    }

    // The stream must end where its entries end: its frame complete, and
    // nothing after the frame.
    QString finish()
    {
        QString why;
        char probe;
        // Asking for one more byte also drives the decoder through the frame's closing bytes,
        // which it need not have reached when the last entry's data came out. Only then do `in`
        // and `left` show whether something follows the frame.
        const qint64 got = readSome(&probe, 1, why);
        if (got < 0)
            return why;
        if (got > 0)
            return QStringLiteral("patch %1 stream holds more than its entries use").arg(name);
        if (in.pos != in.size || left != 0)
            return QStringLiteral("patch %1 stream has bytes after its frame").arg(name);
        return QString();
    }

private:
    QString name;
    QFile *file = nullptr;
    qint64 at = 0;
    qint64 left = 0;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> context;
    QByteArray input;
    ZSTD_inBuffer in{nullptr, 0, 0};
    bool frameEnded = false;
};

// The numbers of a stream, one after the other.
class NumberStream
{
public:
    explicit NumberStream(StreamReader &stream) : stream(stream) {}

    // The next number; `ended` when the stream ended before it began.
    QString next(std::uint64_t &value, bool &ended)
    {
        // Lives across refills, so a number whose bytes lie on both sides of a 4096-byte buffer's
        // edge is still put together.
        deltapatch::NumberReader reader;
        ended = false;
        for (;;) {
            if (at == buffer.size()) {
                buffer.resize(4096);
                QString why;
                // This reads ahead, so the decoder may already stand past numbers not yet handed
                // out. StreamReader::finish() alone therefore can't tell that all numbers were
                // used; next() has to report `ended` first.
                const qint64 got = stream.readSome(buffer.data(), buffer.size(), why);
                if (got < 0)
                    return why;
                buffer.resize(int(got));
                at = 0;
                // An end between two numbers is regular and left to the caller to judge. The
                // buffer stays empty, so asking again reports the end again.
                if (got == 0) {
                    if (reader.inside())
                        return QStringLiteral("patch stream ends inside a number");
                    ended = true;
                    return QString();
                }
            }
            switch (reader.push(std::uint8_t(buffer.at(at++)))) {
            case deltapatch::NumberReader::More:
                break;
            case deltapatch::NumberReader::Done:
                value = reader.value();
                return QString();
            case deltapatch::NumberReader::Refused:
                return QStringLiteral("patch stream holds a number beyond 63 bits");
            }
        }
    }

private:
    StreamReader &stream;
    QByteArray buffer;
    int at = 0;
};

// The difference, from its zero runs, change runs and changes.
class DifferenceReader
{
public:
    DifferenceReader(StreamReader (&streams)[StreamCount])
        : zeroRuns(streams[deltapatch::ZeroRuns]), changeRuns(streams[deltapatch::ChangeRuns]),
          changes(streams[deltapatch::Changes])
    {
    }

    // Fills `into` with the next `length` difference bytes. Runs needn't match the calls: with 4
    // zeros and 3 changes left, a read of 5 gives 4 zeros and 1 changed byte, and the other 2
    // changes wait in `changesLeft` for the next call.
    QString read(char *into, qint64 length)
    {
        while (length > 0) {
            if (zerosLeft == 0 && changesLeft == 0) {
                const QString why = nextPair();
                if (!why.isEmpty())
                    return why;
            }
            if (zerosLeft > 0) {
                const qint64 part = qint64(std::min(std::uint64_t(length), zerosLeft));
                std::memset(into, 0, size_t(part));
                zerosLeft -= std::uint64_t(part);
                into += part;
                length -= part;
                continue;
            }
            const qint64 part = qint64(std::min(std::uint64_t(length), changesLeft));
            const QString why = changes.readExactly(into, part);
            if (!why.isEmpty())
                return why;
            changesLeft -= std::uint64_t(part);
            into += part;
            length -= part;
        }
        return QString();
    }

    // Every pair used up, and none after them.
    QString finish()
    {
        if (zerosLeft != 0 || changesLeft != 0)
            return QStringLiteral("patch difference is longer than its copies");
        std::uint64_t value = 0;
        bool ended = false;
        // Both run streams have to be asked, as either could hold a number more than the other;
        // this also empties their read-ahead buffers.
        for (NumberStream *runs : {&zeroRuns, &changeRuns}) {
            const QString why = runs->next(value, ended);
            if (!why.isEmpty())
                return why;
            if (!ended)
                return QStringLiteral("patch difference is longer than its copies");
        }
        return QString();
    }

private:
    // Loads the next zero run and change run, accepting just one way to write a difference. The
    // pairs (5, 3) and (0, 2) are refused because (5, 5) says the same, while (0, 4) may come
    // first and (5, 0) may come last. As an empty pair is refused too, each accepted pair moves
    // read() on by at least one byte.
    QString nextPair()
    {
        // A pair after one without changes, or an empty zero run after the
        // first pair, writes nothing that one pair could not.
        if (pairs > 0 && lastChanges == 0)
            return QStringLiteral("patch difference runs go on after their last");
        bool ended = false;
        QString why = zeroRuns.next(zerosLeft, ended);
        if (why.isEmpty() && !ended)
            why = changeRuns.next(changesLeft, ended);
        if (why.isEmpty() && ended)
            why = QStringLiteral("patch difference ends before its copies");
        if (why.isEmpty() && pairs > 0 && zerosLeft == 0)
            why = QStringLiteral("patch difference holds an empty zero run");
        if (why.isEmpty() && zerosLeft == 0 && changesLeft == 0)
            why = QStringLiteral("patch difference holds an empty pair");
        lastChanges = changesLeft;
        ++pairs;
        return why;
    }

    NumberStream zeroRuns;
    NumberStream changeRuns;
    StreamReader &changes;
    std::uint64_t zerosLeft = 0;
    std::uint64_t changesLeft = 0;
    // The change count of the latest pair as it was read, kept because `changesLeft` is counted
    // down.
    std::uint64_t lastChanges = 0;
    qint64 pairs = 0;
};

// The reference, read through a window of `pieceSize` bytes.
class ReferenceWindow
{
public:
    explicit ReferenceWindow(QFile &file) : file(file), bytes(int(pieceSize), Qt::Uninitialized) {}

    // The `length` (at most pieceSize) bytes from `at`, known to lie inside.
    const char *at(qint64 offset, qint64 length)
    {
        // A range not wholly inside the window moves the window to begin at `offset`. With bytes 0
        // to 1048576 loaded, 1000 bytes from 1048000 would end at 1049000, so the window is read
        // anew from 1048000. The returned pointer holds until the next call.
        if (offset < start || offset + length > start + filled) {
            start = offset;
            filled = 0;
            // Near the file's end the window is shorter than a piece.
            const qint64 wanted = std::min(pieceSize, file.size() - offset);
            if (!file.seek(offset))
                return nullptr;
            while (filled < wanted) {
                const qint64 got = file.read(bytes.data() + filled, wanted - filled);
                if (got <= 0)
                    return nullptr;
                filled += got;
            }
            // The file shrank since it was opened.
            if (filled < length)
                return nullptr;
        }
        return bytes.constData() + (offset - start);
    }

private:
    QFile &file;
    QByteArray bytes;
    qint64 start = 0;
    qint64 filled = 0;
};

// The result, written out and digested in pieces.
class ResultWriter
{
public:
    ResultWriter(QFile &file, bool wantSha256)
        : file(file), sha256(QCryptographicHash::Sha256), wantSha256(wantSha256)
    {
        // Reserved once, so that growing the piece in room() needs no new allocation.
        bytes.reserve(int(pieceSize));
    }

    // Room for up to `length` bytes at the end of the piece.
    char *room(qint64 length, qint64 &granted)
    {
        // A full piece is written out before room is given, so the caller may get less than it
        // asked for: with 1048000 bytes held, 576 are granted. The granted bytes count as part of
        // the result at once and have to be filled before the next call of room() or flush().
        if (bytes.size() == pieceSize && !flush())
            return nullptr;
        granted = std::min(length, pieceSize - bytes.size());
        const int at = bytes.size();
        bytes.resize(at + int(granted));
        return bytes.data() + at;
    }

    bool flush()
    {
        // The digests are taken from the bytes in memory, in the order they are written, so the
        // result needn't be read back.
        md5.addData(bytes);
        if (wantSha256)
            sha256.addData(bytes);
        const bool written = file.write(bytes) == bytes.size();
        bytes.resize(0);
        return written;
    }

    // Covers only flushed bytes, so both digests are asked for after decode() has done its last
    // flush().
    QString md5Hex() { return QString::fromLatin1(md5.result().toHex()); }
    QString sha256Hex() { return QString::fromLatin1(sha256.result().toHex()); }

private:
    QFile &file;
    QByteArray bytes;
    QCryptographicHash md5{QCryptographicHash::Md5};
    QCryptographicHash sha256;
    const bool wantSha256;
};

// Carries one patch through from opening to digests. Stream offsets, digests and position are not
// reset, so each patch takes a new object, as in applyDelta().
class DeltaApplication
{
public:
    DeltaApplication(const QString &referencePath, QFile &patch, const QString &targetPath,
                     bool wantSha256)
        : patch(patch), reference(referencePath), target(targetPath),
          window(reference), result(target, wantSha256), wantSha256(wantSha256),
          control(streams[deltapatch::Control]), differences(streams)
    {
    }

    Applied run();

private:
    QString open();
    QString decode();
    // The next entry's copy, extra and seek numbers; `ended` when the
    // control stream ended before it.
    QString nextEntry(std::uint64_t (&numbers)[3], bool &ended);
    QString copy(qint64 length);
    QString extra(qint64 length);

    QFile &patch;
    // The order of these fields matters: `window` and `result` refer to the two files, `control`
    // and `differences` to `streams`, and members are built in the order declared.
    QFile reference;
    QFile target;
    ReferenceWindow window;
    ResultWriter result;
    const bool wantSha256;
    deltapatch::Header header;
    StreamReader streams[StreamCount];
    NumberStream control;
    DifferenceReader differences;
    QByteArray difference;
    qint64 position = 0; // in the reference
};

QString DeltaApplication::open()
{
    // Reads from the patch's current position, so the patch has to stand at its start when it is
    // handed over.
    QString why = deltapatch::decodeHeader(patch.read(deltapatch::headerSize), patch.size(), header);
    if (!why.isEmpty())
        return why;
    if (!reference.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open the installed file");
    // Compared before the target is touched; decode() later relies on this size for its bounds.
    if (reference.size() != header.referenceSize)
        return QStringLiteral("the installed file is %1 bytes, the patch's reference %2")
            .arg(reference.size())
            .arg(header.referenceSize);
    // The streams lie one after the other behind the header, so each offset is the sum of the
    // sizes before it.
    qint64 offset = deltapatch::headerSize;
    for (int stream = 0; stream < StreamCount; ++stream) {
        why = streams[stream].open(patch, offset, header.streamSize[stream], stream);
        if (!why.isEmpty())
            return why;
        offset += header.streamSize[stream];
    }
    // A fresh file, so no earlier staged copy is taken for the result.
    QFile::remove(target.fileName());
    if (!target.open(QIODevice::ReadWrite | QIODevice::Truncate))
        return QStringLiteral("cannot create ") + target.fileName();
    // Asked for up front, so a lack of room shows before any decoding.
    if (!platform::allocateFile(target.fileName(), header.resultSize))
        return QStringLiteral("no room for %1 bytes at %2")
            .arg(header.resultSize)
            .arg(target.fileName());
    difference.resize(int(pieceSize));
    return QString();
}

QString DeltaApplication::copy(qint64 length)
{
    // Works in steps of at most one piece, the size that both the reference window and the
    // difference buffer can hold.
    while (length > 0) {
        qint64 granted = 0;
        char *into = result.room(std::min(length, pieceSize), granted);
        if (!into)
            return QStringLiteral("cannot write ") + target.fileName();
        const char *old = window.at(position, granted);
        if (!old)
            return QStringLiteral("cannot read the installed file");
        const QString why = differences.read(difference.data(), granted);
        if (!why.isEmpty())
            return why;
        const char *change = difference.constData();
        // Bytes are added modulo 256: an old 250 with a change of 10 gives 4. A zero in the
        // difference keeps the old byte.
        for (qint64 i = 0; i < granted; ++i)
            into[i] = char(std::uint8_t(old[i]) + std::uint8_t(change[i]));
        position += granted;
        length -= granted;
    }
    return QString();
}

QString DeltaApplication::extra(qint64 length)
{
    while (length > 0) {
        qint64 granted = 0;
        // New bytes are decoded straight into the result's piece, without a buffer between.
        char *into = result.room(length, granted);
        if (!into)
            return QStringLiteral("cannot write ") + target.fileName();
        const QString why = streams[deltapatch::Extra].readExactly(into, granted);
        if (!why.isEmpty())
            return why;
        length -= granted;
    }
    return QString();
}

QString DeltaApplication::nextEntry(std::uint64_t (&numbers)[3], bool &ended)
{
    for (int i = 0; i < 3; ++i) {
        const QString why = control.next(numbers[i], ended);
        if (!why.isEmpty())
            return why;
        // The control stream carries no count of entries. Its end before a first number closes the
        // list; after one or two numbers the entry is incomplete.
        if (ended)
            return i == 0 ? QString()
                          : QStringLiteral("patch control stream ends inside an entry");
    }
    return QString();
}

QString DeltaApplication::decode()
{
    const auto resultSize = std::uint64_t(header.resultSize);
    const auto referenceSize = std::uint64_t(header.referenceSize);
    std::uint64_t written = 0;
    qint64 entries = 0;
    for (;;) {
        std::uint64_t numbers[3] = {};
        bool ended = false;
        QString why = nextEntry(numbers, ended);
        if (!why.isEmpty())
            return why;
        if (ended)
            break;
        // Each bound checked before anything of the entry is carried out;
        // all values below 2^63 and the sizes below 2^53, so no sum wraps.
        const std::uint64_t copyLength = numbers[0];
        const std::uint64_t extraLength = numbers[1];
        // The move in the reference is signed, so it is stored in a form that an unsigned number
        // can carry.
        const qint64 seek = deltapatch::unzigzag(numbers[2]);
        // The copy is tested first, so the second subtraction can't go below zero. With 100 bytes
        // left, a copy of 60 leaves 40 for the extra bytes.
        if (copyLength > resultSize - written || extraLength > resultSize - written - copyLength)
            return QStringLiteral("patch entries write past the result's %1 bytes")
                .arg(header.resultSize);
        // `position` stays between 0 and the reference's size, which keeps this subtraction from
        // wrapping.
        if (copyLength > referenceSize - std::uint64_t(position))
            return QStringLiteral("patch copies from beyond the installed file's end");
        const qint64 after = position + qint64(copyLength);
        // The new position may be anywhere from 0 to the reference's size, the end included. In a
        // reference of 100 bytes, a copy ending at 50 allows seeks from -50 to 50.
        if (seek < -after || seek > header.referenceSize - after)
            return QStringLiteral("patch seeks outside the installed file");
        // Else entries that write nothing could make the work unbounded.
        if (copyLength == 0 && extraLength == 0 && entries > 0)
            return QStringLiteral("patch holds an entry that writes nothing");
        // Counted only to let the first entry write nothing, so that it can merely move to where
        // copying begins.
        ++entries;
        why = copy(qint64(copyLength));
        if (why.isEmpty())
            why = extra(qint64(extraLength));
        if (!why.isEmpty())
            return why;
        written += copyLength + extraLength;
        // copy() has already advanced `position` to `after`; the seek counts from there, not from
        // where the copy began.
        position = after + seek;
    }
    if (written != resultSize)
        return QStringLiteral("patch entries write %1 of the result's %2 bytes")
            .arg(written)
            .arg(header.resultSize);
    // Must come before the streams' own check, since the run numbers are read ahead. Only when
    // both are through is it shown that the entries used up the whole patch.
    QString why = differences.finish();
    for (int stream = 0; why.isEmpty() && stream < StreamCount; ++stream)
        why = streams[stream].finish();
    if (!why.isEmpty())
        return why;
    // The last piece is usually not full, so no call of room() has written it yet.
    return result.flush() ? QString() : QStringLiteral("cannot write ") + target.fileName();
}

Applied DeltaApplication::run()
{
    QString why = open();
    if (why.isEmpty())
        why = decode();
    // Pushes out what QFile still buffers, so that a write failing this late counts as a failure
    // as well.
    if (why.isEmpty() && !target.flush())
        why = QStringLiteral("cannot write ") + target.fileName();
    target.close();
    Applied applied;
    if (!why.isEmpty()) {
        // Removal goes by name, so a file left at the target path by an earlier run goes too, even
        // when open() failed before creating a new one.
        target.remove();
        applied.failure = why;
        return applied;
    }
    applied.md5 = result.md5Hex();
    if (wantSha256)
        applied.sha256 = result.sha256Hex();
    applied.size = header.resultSize;
    return applied;
}

} // namespace

Applied applyDelta(const QString &referencePath, QFile &patch, const QString &targetPath,
                   bool wantSha256)
{
    return DeltaApplication(referencePath, patch, targetPath, wantSha256).run();
}

} // namespace patchapply
