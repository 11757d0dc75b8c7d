// The delta patch: what the publisher makes applies back to the file it was
// made from, and a patch that breaks any rule of the format is refused before
// it writes outside its bounds, whatever stream the fault is in. The memory
// it takes stays within the bound for a file larger than that bound.
#include "deltamaker.h"
#include "deltapatch.h"
#include "patchapply.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <zstd.h>

#include <sys/resource.h>

using filepatches::FilePatch;

namespace {

// The same size and seed give the same bytes, so a failing row can be repeated. Random bytes
// hardly compress, so a small patch between such files has to come from reuse of the reference.
QByteArray noise(qint64 size, quint32 seed)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (qint64 i = 0; i < size; ++i)
        bytes[int(i)] = char(random.generate());
    return bytes;
}

// Code as a compiler lays it out: instructions with addresses in them, which
// all move when something before them grew.
QByteArray code(int instructions, quint32 shift, quint32 seed)
{
    // The seed alone fixes these 12 bytes per instruction, so two calls that differ in shift
    // differ in nothing but the addresses.
    const QByteArray opcodes = noise(12 * instructions, seed);
    QByteArray bytes;
    for (int i = 0; i < instructions; ++i) {
        // Instruction 1 gets 0x400040 with no shift and 0x400080 with a shift of 0x40. The four
        // bytes follow lowest first, making 16 bytes per instruction.
        const quint32 address = 0x400000u + quint32(i) * 64u + shift;
        bytes += opcodes.mid(12 * i, 12);
        for (int b = 0; b < 4; ++b)
            bytes += char((address >> (8 * b)) & 0xff);
    }
    return bytes;
}

// Returns one complete zstd frame, or an empty array if the compressor could not finish it. A
// windowLog of 0 leaves the choice of window to the library.
QByteArray compressed(const QByteArray &bytes, int windowLog = 0)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    if (windowLog > 0) {
        // A frame that names its window, however small its content.
        ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    }
    QByteArray out(int(ZSTD_compressBound(size_t(bytes.size()))) + 64, Qt::Uninitialized);
    ZSTD_outBuffer output{out.data(), size_t(out.size()), 0};
    // The compressor advances the position in this buffer, so the ending call takes up whatever
    // the first call has not consumed.
    ZSTD_inBuffer input{bytes.constData(), size_t(bytes.size()), 0};
    // Given all at once the compressor would fit the window to the content.
    if (windowLog > 0)
        ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    // The result is the number of bytes still to be flushed, or an error code. Anything but 0
    // means that the frame in the buffer is incomplete.
    const size_t left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    return left == 0 ? out.left(int(output.pos)) : QByteArray();
}

// Writes the numbers one after another in the patch's own encoding, with no count in front, so a
// row can leave a stream short by leaving out a value.
QByteArray numbers(const std::vector<std::uint64_t> &values)
{
    QByteArray bytes;
    for (const std::uint64_t value : values)
        deltapatch::appendNumber(value, bytes);
    return bytes;
}

// A patch spelled out stream by stream, before compression.
struct Spelled
{
    qint64 resultSize = 0;
    qint64 referenceSize = 0;
    QByteArray streams[deltapatch::StreamCount];
    // 0 keeps the default window for that stream. Another value makes its frame state a window of
    // 2^value bytes.
    int windowLog[deltapatch::StreamCount] = {};
    QByteArray compressedTail[deltapatch::StreamCount]; // after the stream's frame
    qint64 chopped[deltapatch::StreamCount] = {};      // off the stream's frame's end

    // The header gets its stream sizes from the frames after chopping and appending. It therefore
    // always agrees with the body, and a damaged frame is met when its stream is read, not as a
    // wrong size.
    QByteArray encode() const
    {
        deltapatch::Header header{resultSize, referenceSize, {}};
        QByteArray body;
        for (int stream = 0; stream < deltapatch::StreamCount; ++stream) {
            QByteArray frame = compressed(streams[stream], windowLog[stream]);
            // chop() with more bytes than there are empties the array, which is how a row gets a
            // frame of no bytes at all.
            frame.chop(int(chopped[stream]));
            frame += compressedTail[stream];
            header.streamSize[stream] = frame.size();
            body += frame;
        }
        return deltapatch::encodeHeader(header) + body;
    }
};

// 10 000 bytes of reference; the result: its first 6 000 with one byte
// changed, 500 new bytes, then the reference's bytes 8 000 to 9 000.
const QByteArray reference = noise(10000, 1);
const QByteArray extraBytes = noise(500, 2);

// Built without the patch code, as an independent answer: 6000 + 500 + 1000 = 7500 bytes, with
// byte 100 raised by one.
QByteArray expectedResult()
{
    QByteArray result = reference.left(6000);
    result[100] = char(result.at(100) + 1);
    return result + extraBytes + reference.mid(8000, 1000);
}

// The valid starting point for the refusal rows, each of which changes one aspect of it. Its
// streams have to agree with one another and with expectedResult().
Spelled wellFormed()
{
    Spelled patch;
    patch.resultSize = 7500;
    patch.referenceSize = 10000;
    // Each entry is three numbers: bytes to copy, extra bytes, and a signed seek in the reference.
    // The first copy ends at 6000, and the seek of 2000 puts the second at 8000.
    patch.streams[deltapatch::Control] =
        numbers({6000, 500, deltapatch::zigzag(2000), 1000, 0, deltapatch::zigzag(0)});
    // Zero runs and change runs alternate across both copies as if they were one: 100 unchanged, 1
    // changed, 6899 unchanged, which is 7000 = 6000 + 1000. The last change run is 0.
    patch.streams[deltapatch::ZeroRuns] = numbers({100, 6899});
    patch.streams[deltapatch::ChangeRuns] = numbers({1, 0});
    // The change is added to the reference's byte, so this 1 is the step by which byte 100
    // differs.
    patch.streams[deltapatch::Changes] = QByteArray(1, '\x01');
    patch.streams[deltapatch::Extra] = extraBytes;
    return patch;
}

using Change = std::function<void(Spelled &)>;

} // namespace

// A std::function can be a column of test data only once it is declared as a metatype, and the
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Change)

class TestDeltaApply : public QObject
{
    Q_OBJECT

private slots:
    void madePatchesApply_data();
    void madePatchesApply();
    void refusals_data();
    void refusals();
    void fuzzSeedsApply_data();
    void fuzzSeedsApply();
    void memoryBoundedForLargeFiles();

private:
    // Shared by all rows, which reuse the same file names, so each test writes its inputs again
    // before it reads them.
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.path() + '/' + name; }
    patchapply::Applied applyBytes(const QByteArray &installed, const QByteArray &patch);
};

// Writes both inputs and applies the patch. An older staged copy is put in place first, so a
// success has to replace it and a refusal has to leave none behind.
patchapply::Applied TestDeltaApply::applyBytes(const QByteArray &installed,
                                               const QByteArray &patch)
{
    const QString installedPath = path("installed");
    const QString patchPath = path("patch.zvd");
    if (!testsupport::writeFile(installedPath, installed) ||
        !testsupport::writeFile(patchPath, patch) ||
        !testsupport::writeFile(path("staged"), "an earlier staged copy"))
        return {QStringLiteral("cannot write the test files"), {}, {}, 0};
    // The listing is computed from the very bytes under test, so a refusal comes from the patch's
    // contents and not from a size or digest that disagrees.
    const FilePatch listed{testsupport::md5Hex(installed), patch.size(),
                           testsupport::sha256Hex(patch), filepatches::Format::Delta};
    return patchapply::apply(installedPath, patchPath, listed, path("staged"), true);
}

void TestDeltaApply::madePatchesApply_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");
    QTest::addColumn<int>("largest"); // bytes the patch may take
    // Noise does not compress, so the limits below measure how much the patch reuses: 300 KiB of
    // it copied anew would exceed each of them.
    const QByteArray data = noise(300 * 1024, 3);
    QByteArray edited = data;
    // The edits build on each other, so later offsets count in the already edited bytes. About
    // 3100 bytes are new, which leaves some 900 of the 4000 for the patch's own data.
    edited.insert(1000, noise(3000, 4));
    edited.remove(200 * 1024, 5000);
    edited.replace(250 * 1024, 100, noise(100, 5));
    // All 16384 addresses change in a file of 256 KiB, yet the patch has to stay within 2000
    // bytes, which works only if the repeated differences compress well.
    QTest::newRow("code whose addresses moved")
        << code(16384, 0, 6) << code(16384, 0x40, 6) << 2000;
    QTest::newRow("inserted, removed and replaced") << data << edited << 4000;
    // The two halves change places, so the patch has to seek backwards in the reference instead of
    // storing either half.
    QTest::newRow("blocks moved") << data << data.mid(150 * 1024) + data.left(150 * 1024) << 500;
    QTest::newRow("same file") << data << data << 500;
    QTest::newRow("file grew") << data << data + noise(20000, 7) << 21000;
    QTest::newRow("file shrank") << data << data.left(1000) << 500;
    QTest::newRow("from an empty file") << QByteArray() << data.left(5000) << 6000;
    QTest::newRow("to an empty file") << data << QByteArray() << 500;
    QTest::newRow("one byte each") << QByteArray("a") << QByteArray("b") << 500;
}

void TestDeltaApply::madePatchesApply()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    QFETCH(int, largest);
    QVERIFY(dir.isValid());
    QVERIFY(testsupport::writeFile(path("from"), from));
    QVERIFY(testsupport::writeFile(path("to"), to));
    MadePatch made;
    // The returned text is the reason for a failure and is empty on success.
    QString why = makeDeltaPatch(path("from"), path("to"), path("made.zvd"), made);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QByteArray patch = testsupport::readFile(path("made.zvd"));
    QCOMPARE(made.size, qint64(patch.size()));
    QCOMPARE(made.sha256, testsupport::sha256Hex(patch));
    QVERIFY2(patch.size() <= largest, qPrintable(QString::number(patch.size())));
    // The same inputs give the same bytes.
    QVERIFY(makeDeltaPatch(path("from"), path("to"), path("again.zvd"), made).isEmpty());
    QCOMPARE(testsupport::readFile(path("again.zvd")), patch);

    const patchapply::Applied applied = applyBytes(from, patch);
    QVERIFY2(applied.failure.isEmpty(), qPrintable(applied.failure));
    QCOMPARE(applied.size, qint64(to.size()));
    QCOMPARE(applied.md5, testsupport::md5Hex(to));
    QCOMPARE(applied.sha256, testsupport::sha256Hex(to));
    // The digests above are what apply() reports. This reads back what it actually left on the
    // disk.
    QVERIFY(testsupport::readFile(path("staged")) == to);
}

void TestDeltaApply::refusals_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("failure"); // the start of the reason; empty: applied
    using namespace deltapatch;
    // The returned function holds its own copy of the values, because it runs long after the row's
    // list is gone. It replaces the control stream and leaves the others as they were.
    auto control = [](const std::vector<std::uint64_t> &values) {
        return [values](Spelled &patch) { patch.streams[Control] = numbers(values); };
    };

    QTest::newRow("well formed") << Change([](Spelled &) {}) << "";
    // Control entries out of range.
    QTest::newRow("copy beyond the reference's end")
        << Change(control({6000, 500, zigzag(2000), 3000, 0, 0}))
        << "patch entries write past";
    // With room for 9500 bytes the copy itself is at fault: it starts at 8000 and would read up to
    // 11000 of 10000.
    QTest::newRow("copy beyond the reference's end, result sized for it")
        << Change([](Spelled &patch) {
               patch.streams[Control] = numbers({6000, 500, zigzag(2000), 3000, 0, 0});
               patch.resultSize = 9500;
           })
        << "patch copies from beyond the installed file's end";
    // The first copy leaves the position at 6000, so this seek would land on -1. In the next row
    // 6000 + 4001 gives 10001, one past the end.
    QTest::newRow("seek before the reference's start")
        << Change(control({6000, 500, zigzag(-6001), 1000, 0, 0}))
        << "patch seeks outside the installed file";
    QTest::newRow("seek past the reference's end")
        << Change(control({6000, 500, zigzag(4001), 1000, 0, 0}))
        << "patch seeks outside the installed file";
    // The second copy ends at 9000 and the seek moves to 10000. Standing exactly at the end is
    // allowed as long as nothing is read there.
    QTest::newRow("seek to the reference's very end")
        << Change(control({6000, 500, zigzag(2000), 1000, 0, zigzag(1000)})) << "";
    QTest::newRow("huge seek") << Change(control({6000, 500, (std::uint64_t(1) << 63) - 1, 1000, 0, 0}))
                               << "patch seeks outside the installed file";
    // The copy is as long as a signed 64-bit number can state. Adding the 500 extra bytes to it
    // would overflow, so the bound has to be checked without forming that sum.
    QTest::newRow("huge copy") << Change(control({(std::uint64_t(1) << 63) - 1, 500, 0}))
                               << "patch entries write past";
    QTest::newRow("an entry writing nothing after the first")
        << Change(control({6000, 500, zigzag(2000), 0, 0, 0, 1000, 0, 0}))
        << "patch holds an entry that writes nothing";
    // A first entry may write nothing, since a patch may need to seek before its first copy. Later
    // entries have no such need, as the one before them can seek.
    QTest::newRow("a first entry writing nothing")
        << Change(control({0, 0, 0, 6000, 500, zigzag(2000), 1000, 0, 0})) << "";
    // Outputs longer or shorter than the stated result.
    QTest::newRow("entries longer than the result")
        << Change([](Spelled &patch) { patch.resultSize = 7499; }) << "patch entries write past";
    QTest::newRow("entries shorter than the result")
        << Change([](Spelled &patch) { patch.resultSize = 7501; })
        << "patch entries write 7500 of the result's 7501 bytes";
    QTest::newRow("result beyond 2^53") << Change([](Spelled &patch) {
        patch.resultSize = qint64(1) << 60;
    }) << "delta patch header states a size beyond 2^53";
    // Streams that end early, go on too long, or hold what no patch holds.
    QTest::newRow("control stream ends inside an entry")
        << Change(control({6000, 500, zigzag(2000), 1000, 0}))
        << "patch control stream ends inside an entry";
    QTest::newRow("control stream ends inside a number")
        << Change([](Spelled &patch) { patch.streams[Control] += char(0x80); })
        << "patch stream ends inside a number";
    // Nine bytes of 0xff carry 63 one bits, seven each, and the final 0x01 adds a 64th.
    QTest::newRow("number beyond 63 bits")
        << Change([](Spelled &patch) { patch.streams[Control] += QByteArray(9, char(0xff)) + '\x01'; })
        << "patch stream holds a number beyond 63 bits";
    // The runs add up to 100 + 1 + 6999 = 7100, while the copies take 7000.
    QTest::newRow("difference longer than the copies")
        << Change([](Spelled &patch) { patch.streams[ZeroRuns] = numbers({100, 6999}); })
        << "patch difference is longer than its copies";
    QTest::newRow("more difference pairs than the copies use")
        << Change([](Spelled &patch) {
               patch.streams[ZeroRuns] = numbers({100, 6899, 5});
               patch.streams[ChangeRuns] = numbers({1, 0, 1});
           })
        << "patch difference is longer than its copies";
    // The total of 7000 is right, but a change run of 0 marks the last pair and here stands in the
    // second of three.
    QTest::newRow("a difference pair after the last")
        << Change([](Spelled &patch) {
               patch.streams[ZeroRuns] = numbers({100, 6000, 899});
               patch.streams[ChangeRuns] = numbers({1, 0, 0});
           })
        << "patch difference runs go on after their last";
    QTest::newRow("difference shorter than the copies")
        << Change([](Spelled &patch) {
               patch.streams[ZeroRuns] = numbers({100});
               patch.streams[ChangeRuns] = numbers({1});
           })
        << "patch difference ends before its copies";
    // Again the total is 7000: 100 + 1 + 0 + 1 + 6898. An empty zero run splits one change run in
    // two, so it is accepted only at the very start.
    QTest::newRow("an empty zero run after the first")
        << Change([](Spelled &patch) {
               patch.streams[ZeroRuns] = numbers({100, 0, 6898});
               patch.streams[ChangeRuns] = numbers({1, 1, 0});
               patch.streams[Changes] = "\x01\x01";
           })
        << "patch difference holds an empty zero run";
    QTest::newRow("changes shorter than their runs")
        << Change([](Spelled &patch) { patch.streams[Changes].clear(); })
        << "patch changes stream ends before its entries";
    QTest::newRow("changes longer than their runs")
        << Change([](Spelled &patch) { patch.streams[Changes] += 'x'; })
        << "patch changes stream holds more than its entries use";
    QTest::newRow("extra stream shorter than its entries")
        << Change([](Spelled &patch) { patch.streams[Extra].chop(1); })
        << "patch extra stream ends before its entries";
    QTest::newRow("extra stream longer than its entries")
        << Change([](Spelled &patch) { patch.streams[Extra] += 'x'; })
        << "patch extra stream holds more than its entries use";
    // Frames that are cut, followed by more, or ask for a large window.
    QTest::newRow("extra frame cut short")
        << Change([](Spelled &patch) { patch.chopped[Extra] = 3; }) << "patch extra stream";
    QTest::newRow("control frame cut to nothing")
        << Change([](Spelled &patch) { patch.chopped[Control] = 1000; }) << "patch control stream";
    QTest::newRow("bytes after a frame")
        << Change([](Spelled &patch) { patch.compressedTail[ZeroRuns] = "more"; })
        << "patch zero-runs stream has bytes after its frame";
    // One step above the bound is refused and, in the next row, the bound itself is accepted, so
    // the pair fixes the limit from both sides.
    QTest::newRow("a window beyond the stream's bound")
        << Change([](Spelled &patch) { patch.windowLog[Changes] = maxWindowLog[Changes] + 1; })
        << "patch changes stream does not decode";
    QTest::newRow("a window within the stream's bound")
        << Change([](Spelled &patch) { patch.windowLog[Changes] = maxWindowLog[Changes]; }) << "";
    // The header.
    QTest::newRow("reference of another size")
        << Change([](Spelled &patch) { patch.referenceSize = 10001; })
        << "the installed file is 10000 bytes, the patch's reference 10001";
}

void TestDeltaApply::refusals()
{
    QFETCH(Change, change);
    QFETCH(QString, failure);
    QVERIFY(dir.isValid());
    // Every row starts from a fresh valid patch, so no change carries over into the next.
    Spelled spelled = wellFormed();
    change(spelled);
    const patchapply::Applied applied = applyBytes(reference, spelled.encode());
    if (failure.isEmpty()) {
        QVERIFY2(applied.failure.isEmpty(), qPrintable(applied.failure));
        QCOMPARE(applied.md5, testsupport::md5Hex(expectedResult()));
        QVERIFY(testsupport::readFile(path("staged")) == expectedResult());
    } else {
        QVERIFY2(applied.failure.startsWith(failure), qPrintable(applied.failure));
        QVERIFY(applied.md5.isEmpty());
        // The older copy that applyBytes() wrote has to be gone as well, so that a refused patch
        // leaves nothing that could be taken for its result.
        QVERIFY(!QFile::exists(path("staged")));
    }
}

void TestDeltaApply::fuzzSeedsApply_data()
{
    QTest::addColumn<QString>("seed");
    QTest::newRow("well formed") << "well_formed.zvd";
    QTest::newRow("first entry moves only") << "first_entry_moves_only.zvd";
}

// The fuzz target's seeds are patches that apply to its reference, so that
// it starts from inside the format rather than at its header.
void TestDeltaApply::fuzzSeedsApply()
{
    QFETCH(QString, seed);
    // These bytes have to equal the fuzz target's reference, or the seeds would no longer apply.
    // For i = 9, 1503 ^ 1 is 1502, whose low byte is 0xde.
    QByteArray fuzzReference(4096, '\0');
    for (int i = 0; i < fuzzReference.size(); ++i)
        fuzzReference[i] = char(((i * 167) ^ (i >> 3)) & 0xff);
    const QByteArray patch =
        testsupport::readFile(testsupport::sourceDir() + "/tests/fuzz/corpus/deltaapply/" + seed);
    // A seed that is missing or cannot be read shows up here and not as a puzzling refusal.
    QVERIFY(!patch.isEmpty());
    const patchapply::Applied applied = applyBytes(fuzzReference, patch);
    QVERIFY2(applied.failure.isEmpty(), qPrintable(applied.failure));
}

namespace {

// The size of the process's data in bytes, or -1 where it cannot be read.
qint64 privateDataBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line reads like "VmData: 1234 kB": what follows the 7 characters of the label is
        // trimmed, its first word taken, and 1234 becomes 1263616 bytes.
        if (line.startsWith("VmData:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

} // namespace

// A 64 MiB file changed throughout, applied under a data limit of 32 MiB
// above what the test already holds.
void TestDeltaApply::memoryBoundedForLargeFiles()
{
    // At 16 bytes per instruction this makes 64 MiB, twice the allowance, so holding either file
    // whole in memory would break the limit.
    const int instructions = 4 * 1024 * 1024;
    QByteArray from = code(instructions, 0, 8);
    QByteArray to = code(instructions, 0x40, 8);
    to.replace(1000, 5000, noise(5000, 9));
    QVERIFY(testsupport::writeFile(path("large-from"), from));
    QVERIFY(testsupport::writeFile(path("large-to"), to));
    MadePatch made;
    QVERIFY(makeDeltaPatch(path("large-from"), path("large-to"), path("large.zvd"), made).isEmpty());
    // The digests of both files are taken now because the bytes themselves are released before the
    // limit is set.
    const QString expectedMd5 = testsupport::md5Hex(to);
    const FilePatch listed{testsupport::md5Hex(from), made.size, made.sha256,
                           filepatches::Format::Delta};
    // Both buffers have to go before the measurement. Otherwise their 128 MiB would count as held,
    // and freeing them later would give the patch room it should not have.
    from = QByteArray();
    to = QByteArray();

    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_DATA, &limit), 0);
    const qint64 held = privateDataBytes();
    if (held < 0)
        QSKIP("no /proc/self/status to read the process's data size from");
    // The hard limit stays as it was, because an unprivileged process could not raise it again
    // afterwards.
    const rlimit bounded{rlim_t(held + 32 * 1024 * 1024), limit.rlim_max};
    QCOMPARE(setrlimit(RLIMIT_DATA, &bounded), 0);
    const patchapply::Applied applied = patchapply::apply(path("large-from"), path("large.zvd"),
                                                          listed, path("large-staged"), true);
    // The limit is lifted before the outcome is checked: a failing check returns at once and would
    // leave the rest of the process under the bound.
    QCOMPARE(setrlimit(RLIMIT_DATA, &limit), 0);
    QVERIFY2(applied.failure.isEmpty(), qPrintable(applied.failure));
    QCOMPARE(applied.md5, expectedMd5);
}

QTEST_GUILESS_MAIN(TestDeltaApply)
#include "tst_deltaapply.moc"
