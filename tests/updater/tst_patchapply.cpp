// Applying a patch made by the publisher to an installed file: the result,
// the refusals of a patch that is not what its listing says or does not
// decode, and the memory it takes for a file larger than that bound.
#include "filedigest.h"
#include "patchapply.h"
#include "patchmaker.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <zstd.h>

#include <sys/resource.h>

using filepatches::FilePatch;

namespace {

// Bytes no compressor can shrink on their own, so a patch is small only
// where it refers to the earlier file.
QByteArray noise(qint64 size, quint32 seed)
{
    // The buffer can start uninitialised because the two steps below fill every byte. The same
    // size and seed give the same bytes, so a failing row can be repeated.
    QByteArray bytes(int(size), Qt::Uninitialized);
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), int(size / 4));
    // fillRange writes whole 32-bit words, so up to three bytes are left over. For 655 bytes it
    // fills 163 words, or 652 bytes, and this loop fills the last three.
    for (qint64 i = size / 4 * 4; i < size; ++i)
        bytes[int(i)] = char(random.generate());
    return bytes;
}

// About 1 % of the file changed, in a few bytes at many places.
QByteArray changed(QByteArray bytes, quint32 seed)
{
    QRandomGenerator random(seed);
    // Only whole 64 KiB steps are edited. An input of 350,965 bytes gets five edits and keeps its
    // tail, and one shorter than a step comes back unchanged.
    for (qint64 at = 0; at + 64 * 1024 <= bytes.size(); at += 64 * 1024) {
        // The bound is exclusive, so the highest offset is 64,835 and a piece there ends at
        // 65,490, inside its own step. Each piece replaces as many bytes as it brings, which keeps
        // the length.
        const int offset = int(random.bounded(64 * 1024 - 700));
        const QByteArray piece = noise(655, random.generate());
        bytes.replace(int(at) + offset, piece.size(), piece);
    }
    return bytes;
}

// Size and SHA-256 are taken from the bytes passed in, so a patch damaged beforehand still matches
// its listing and has to be refused by its decoding.
FilePatch listingOf(const QByteArray &patch, const QByteArray &from)
{
    return {testsupport::md5Hex(from), patch.size(), testsupport::sha256Hex(patch)};
}

// A frame as the publisher makes it, but without the result's size.
QByteArray frameWithoutSize(const QByteArray &from, const QByteArray &to)
{
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    // Without this, zstd would write the size into the header, since it knows the whole input when
    // the first call already ends the frame.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    // The prefix is referenced, not copied, and serves only the next frame, so `from` must stay
    // alive and unchanged until the compression is done.
    ZSTD_CCtx_refPrefix(cctx, from.constData(), size_t(from.size()));
    QByteArray out(int(ZSTD_compressBound(size_t(to.size()))), Qt::Uninitialized);
    ZSTD_outBuffer output{out.data(), size_t(out.size()), 0};
    ZSTD_inBuffer input{to.constData(), size_t(to.size()), 0};
    const size_t left = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    // A non-zero result is either an error code or a count of bytes still to flush. Both become an
    // empty array, which apply() treats as a failed setup.
    return left == 0 ? out.left(int(output.pos)) : QByteArray();
}

// The frame's stated result size, one byte less: the blocks then decode
// past it.
QByteArray statedSizeLessOne(QByteArray frame)
{
    // The descriptor follows the four magic bytes. Its top two bits select the width of the size
    // field, bit 5 marks a single segment and the low two bits select the width of the dictionary
    // ID.
    const auto descriptor = quint8(frame.at(4));
    const bool singleSegment = descriptor & 0x20;
    const int dictionaryIdBytes = QVector<int>{0, 1, 2, 4}.at(descriptor & 3);
    const int sizeBytes = QVector<int>{singleSegment ? 1 : 0, 2, 4, 8}.at(descriptor >> 6);
    // A single-segment frame has no window byte, but its size field is then at least one byte
    // wide. A descriptor of 0xA0 gives a four-byte size field at offset 5.
    const int at = 5 + (singleSegment ? 0 : 1) + dictionaryIdBytes;
    // The field is little-endian, so lowering its first byte lowers the size by one. A zero there
    // would need a borrow from the next byte, which is not done; the empty result stops the test
    // instead.
    if (sizeBytes == 0 || quint8(frame.at(at)) == 0)
        return QByteArray();
    frame[at] = char(quint8(frame.at(at)) - 1);
    return frame;
}

// ListedLarger and ListedOtherSha256 make patch and listing disagree. The other faults are applied
// before the listing is made, so it still describes the patch file correctly.
enum class Fault {
    None,
    ListedLarger,
    ListedOtherSha256,
    FlippedByte,
    Truncated,
    TrailingBytes,
    StatedSizeSmaller,
    NoStatedSize,
    OtherReference,
    NotZstd
};

} // namespace

// Needed for the enum to be a test data column, and it has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Fault)

class TestPatchApply : public QObject
{
    Q_OBJECT

private slots:
    void apply_data();
    void apply();
    void memoryBoundedForLargeFiles();

private:
    // Shared by all rows, so each row overwrites the files of the one before.
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.path() + '/' + name; }
    QByteArray makePatchOf(const QByteArray &from, const QByteArray &to);
};

// Also checks the size and SHA-256 that makePatch() reports against the file it wrote. Any failure
// gives an empty array, which no real frame can be, even one whose result is empty.
QByteArray TestPatchApply::makePatchOf(const QByteArray &from, const QByteArray &to)
{
    const QString fromPath = path("made-from");
    const QString toPath = path("made-to");
    const QString patchPath = path("made.zst");
    MadePatch made;
    if (!testsupport::writeFile(fromPath, from) || !testsupport::writeFile(toPath, to) ||
        !makePatch(fromPath, toPath, patchPath, made).isEmpty())
        return QByteArray();
    const QByteArray patch = testsupport::readFile(patchPath);
    return made.size == patch.size() && made.sha256 == testsupport::sha256Hex(patch) ? patch
                                                                                     : QByteArray();
}

void TestPatchApply::apply_data()
{
    QTest::addColumn<qint64>("fromSize");
    QTest::addColumn<qint64>("toSize");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("failure"); // the start of the reason; empty: applied
    const qint64 mib = 1024 * 1024;
    // This is 1,052,897 or 0x1010E1: the low byte is not zero, as statedSizeLessOne() requires,
    // and changed() makes 16 edits in it.
    const qint64 size = mib + 4321;
    QTest::newRow("applied") << size << size << Fault::None << "";
    QTest::newRow("file grew") << size << 2 * size << Fault::None << "";
    QTest::newRow("file shrank") << size << size / 3 << Fault::None << "";
    QTest::newRow("from an empty file") << qint64(0) << size << Fault::None << "";
    QTest::newRow("to an empty file") << size << qint64(0) << Fault::None << "";
    QTest::newRow("larger than listed") << size << size << Fault::ListedLarger << "patch is";
    QTest::newRow("SHA-256 differs from listing")
        << size << size << Fault::ListedOtherSha256 << "patch SHA-256 differs from its listing";
    QTest::newRow("corrupt block") << size << size << Fault::FlippedByte << "patch does not decode";
    QTest::newRow("truncated frame")
        << size << size << Fault::Truncated << "patch ends inside its frame";
    QTest::newRow("bytes after the frame")
        << size << size << Fault::TrailingBytes << "patch has bytes after its frame";
    QTest::newRow("result beyond its stated size")
        << size << size << Fault::StatedSizeSmaller << "patch does not decode";
    QTest::newRow("no stated size")
        << size << size << Fault::NoStatedSize << "patch frame does not state a usable result size";
    QTest::newRow("installed file differs from the patch's")
        << size << size << Fault::OtherReference << "patch does not decode";
    QTest::newRow("not a zstd frame")
        << size << size << Fault::NotZstd << "patch is not a zstd frame";
}

void TestPatchApply::apply()
{
    QFETCH(qint64, fromSize);
    QFETCH(qint64, toSize);
    QFETCH(Fault, fault);
    QFETCH(QString, failure);
    QVERIFY(dir.isValid());
    const QByteArray from = noise(fromSize, 1);
    QByteArray to = changed(from.left(int(toSize)), 2);
    // The tail needs a seed other than 1, or it would repeat the start of `from` and the patch
    // could simply refer to it.
    if (toSize > fromSize)
        to += noise(toSize - fromSize, 3);
    QByteArray patch = makePatchOf(from, to);
    QVERIFY(!patch.isEmpty());

    QByteArray installed = from;
    switch (fault) {
    case Fault::None:
    case Fault::ListedLarger:
    case Fault::ListedOtherSha256:
        break;
    case Fault::FlippedByte:
        // The XOR is sure to change the byte, and the middle of the patch lies well beyond the
        // frame header.
        patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 0x20);
        break;
    case Fault::Truncated:
        patch.chop(9);
        break;
    case Fault::TrailingBytes:
        patch += "zstd";
        break;
    case Fault::StatedSizeSmaller:
        patch = statedSizeLessOne(patch);
        break;
    case Fault::NoStatedSize:
        patch = frameWithoutSize(from, to);
        break;
    case Fault::OtherReference:
        // The patch still refers to the bytes of `from`, while the installed file now differs from
        // them in 16 places.
        installed = changed(from, 4);
        break;
    case Fault::NotZstd:
        patch = "PK\x03\x04" + noise(200, 5);
        break;
    }
    // Checked again because statedSizeLessOne() and frameWithoutSize() return an empty array when
    // they cannot build their frame.
    QVERIFY(!patch.isEmpty());
    // The listing a server would give for what it serves, save where the
    // fault is the listing itself.
    FilePatch listed = listingOf(patch, from);
    // The extra byte changes the digest as well, so the reason this row expects also shows that
    // the size is judged before the SHA-256.
    if (fault == Fault::ListedLarger)
        patch += "x";
    if (fault == Fault::ListedOtherSha256)
        listed.sha256 = testsupport::sha256Hex("other");

    const QString installedPath = path("installed.dll");
    const QString patchPath = path("a.dll.zst");
    const QString targetPath = path("staged/a.dll");
    QVERIFY(testsupport::writeFile(installedPath, installed));
    QVERIFY(testsupport::writeFile(patchPath, patch));
    QVERIFY(QDir().mkpath(path("staged")));
    // With a file already at the target, success has to replace it and a refusal has to remove it,
    // as checked below.
    QVERIFY(testsupport::writeFile(targetPath, "an earlier staged copy"));

    const patchapply::Applied applied =
        patchapply::apply(installedPath, patchPath, listed, targetPath, true);
    if (failure.isEmpty()) {
        QVERIFY2(applied.failure.isEmpty(), qPrintable(applied.failure));
        QCOMPARE(applied.size, toSize);
        QCOMPARE(applied.md5, testsupport::md5Hex(to));
        QCOMPARE(applied.sha256, testsupport::sha256Hex(to));
        QVERIFY(testsupport::readFile(targetPath) == to);
    } else {
        QVERIFY2(applied.failure.startsWith(failure), qPrintable(applied.failure));
        QVERIFY(applied.md5.isEmpty());
        QVERIFY(!QFile::exists(targetPath));
    }
    // Holds for both outcomes: the installed file is only read, and the result goes to the target.
    QCOMPARE(testsupport::readFile(installedPath), installed);
}

namespace {

// Memory the process has made writable for itself (heap and private
// mappings): what the data limit counts. Mapped files shared with the disk
// are not part of it.
qint64 privateDataBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The value is given in kB: "VmData: 5120 kB" yields 5120 * 1024 = 5,242,880 bytes.
        if (line.startsWith("VmData:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

} // namespace

// A 64 MiB file under a data limit of 32 MiB above what the test already
// holds: a decoder that kept its window in memory would need twice that.
void TestPatchApply::memoryBoundedForLargeFiles()
{
    const qint64 size = 64 * 1024 * 1024;
    QByteArray from = noise(size, 6);
    const QByteArray to = changed(from, 7);
    const QByteArray patch = makePatchOf(from, to);
    QVERIFY(!patch.isEmpty());
    const FilePatch listed = listingOf(patch, from);
    const QString installedPath = path("large-installed");
    const QString patchPath = path("large.zst");
    const QString targetPath = path("large-staged");
    QVERIFY(testsupport::writeFile(installedPath, from));
    QVERIFY(testsupport::writeFile(patchPath, patch));
    const QString expectedMd5 = testsupport::md5Hex(to);
    // Released before the data size is read; otherwise these 64 MiB would count as held and, once
    // freed, widen the allowance.
    from.clear();
    from.squeeze();

    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_DATA, &limit), 0);
    const qint64 held = privateDataBytes();
    if (held < 0)
        QSKIP("no /proc/self/status to read the process's data size from");
    // Only the soft limit is lowered. An unprivileged process could not raise a lowered hard limit
    // again, and the restore below would fail.
    const rlimit bounded{rlim_t(held + 32 * 1024 * 1024), limit.rlim_max};
    QCOMPARE(setrlimit(RLIMIT_DATA, &bounded), 0);
    const patchapply::Applied applied =
        patchapply::apply(installedPath, patchPath, listed, targetPath, true);
    // Restored before the checks, because a failing one returns from the function and would leave
    // the limit in force.
    QCOMPARE(setrlimit(RLIMIT_DATA, &limit), 0);
    QVERIFY2(applied.failure.isEmpty(), qPrintable(applied.failure));
    QCOMPARE(applied.md5, expectedMd5);
}

QTEST_GUILESS_MAIN(TestPatchApply)
#include "tst_patchapply.moc"
