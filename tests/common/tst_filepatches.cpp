// The "patches" member of a file index entry: what the updater takes from it,
// and that what the publisher writes reads back the same.
#include "filepatches.h"

#include <QJsonDocument>
#include <QtTest>

using filepatches::FilePatch;
using filepatches::FilePatches;

// Lets a QtTest data column hold a FilePatches and QFETCH take it out again.
Q_DECLARE_METATYPE(FilePatches)

namespace {

// The MD5 of the file the entry describes, to which the patches lead; from1 and from2 stand for
// earlier versions of it.
const QString to = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString from1 = QStringLiteral("11111111111111111111111111111111");
const QString from2 = QStringLiteral("22222222222222222222222222222222");
// Has the 64 digits of a SHA-256. The letters matter: without them the upper-case row would change
// nothing.
const QString sha = QStringLiteral("ab") + QString(62, QLatin1Char('0'));

// `size` goes in as raw JSON, so a row can pass a fraction, a negative number or a quoted text.
// The object ends in its closing brace, which lets rows cut it off with chopped(1) and append
// further members.
QByteArray patch(const QString &from, const QByteArray &size, const QString &sha256)
{
    return "{\"from\":\"" + from.toLatin1() + "\",\"size\":" + size + ",\"sha256\":\"" +
           sha256.toLatin1() + "\"}";
}

} // namespace

// QtTest runs the private slots as tests, except read_data(), which fills the table that read() is
// then run on, once per row.
class TestFilePatches : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void writtenReadsBack();
    void name();
};

// Rows with a refusal expect no patches, even where a good one comes first: one bad element
// discards the whole list. An element of unknown format is only left out, and the rest still
// count.
void TestFilePatches::read_data()
{
    QTest::addColumn<QByteArray>("value"); // the member's value; empty: member absent
    QTest::addColumn<FilePatches>("patches");
    QTest::addColumn<QString>("refusal");
    const QByteArray good1 = patch(from1, "1234", sha);
    // 8589934592 is 2^33, so a size cut to 32 bits would come back as 0 and fail the comparison.
    const QByteArray good2 = patch(from2, "8589934592", sha);
    QTest::newRow("absent") << QByteArray() << FilePatches{} << "";
    QTest::newRow("empty list") << QByteArray("[]") << FilePatches{} << "";
    QTest::newRow("two earlier versions")
        << "[" + good1 + "," + good2 + "]"
        << FilePatches{{from1, 1234, sha}, {from2, 8589934592LL, sha}} << "";
    QTest::newRow("extra members ignored")
        << "[" + good1.chopped(1) + ",\"x\":1}]" << FilePatches{{from1, 1234, sha}} << "";
    const auto Delta = filepatches::Format::Delta;
    QTest::newRow("a delta patch")
        << "[" + good1.chopped(1) + ",\"format\":\"zvd\"}]"
        << FilePatches{{from1, 1234, sha, Delta}} << "";
    QTest::newRow("a zstd and a delta patch")
        << "[" + good1 + "," + good2.chopped(1) + ",\"format\":\"zvd\"}]"
        << FilePatches{{from1, 1234, sha}, {from2, 8589934592LL, sha, Delta}} << "";
    // A format from after this updater: left out, whatever it holds, and
    // the others still taken.
    QTest::newRow("a format not known")
        << "[" + good1 + ",{\"format\":\"zz9\",\"from\":\"../x\"}]"
        << FilePatches{{from1, 1234, sha}} << "";
    // A "format" of the wrong type is treated like an unknown one: the element is skipped, not
    // refused.
    QTest::newRow("a format not a text")
        << "[" + good1 + "," + good2.chopped(1) + ",\"format\":1}]"
        << FilePatches{{from1, 1234, sha}} << "";
    // Both elements start from from1, which is refused when both formats are known (see the last
    // row). The unknown format must therefore be dropped before duplicates are looked for.
    QTest::newRow("a known and an unknown format from the same file")
        << "[" + good1 + "," + good1.chopped(1) + ",\"format\":\"zz9\"}]"
        << FilePatches{{from1, 1234, sha}} << "";
    // good1 without brackets is a valid object, so only its type is wrong.
    QTest::newRow("not an array") << good1 << FilePatches{} << "\"patches\" is not an array";
    QTest::newRow("null") << QByteArray("null") << FilePatches{} << "\"patches\" is not an array";
    QTest::newRow("element a text") << "[" + good1 + ",\"" + from2.toLatin1() + "\"]"
                                    << FilePatches{} << "a patch is not an object";
    const QString notMd5 = "a patch's \"from\" is not an MD5";
    // from1 has no letters for toUpper() to change, so its digits are replaced: 32 times "A" is
    // hexadecimal and of the right length, and only the case is wrong.
    QTest::newRow("from upper case")
        << "[" + patch(from1.toUpper().replace('1', 'A'), "5", sha) + "]" << FilePatches{}
        << notMd5;
    QTest::newRow("from 31 digits")
        << "[" + patch(from1.left(31), "5", sha) + "]" << FilePatches{} << notMd5;
    QTest::newRow("from a path") << "[" + patch("../../11111111111111111111111111", "5", sha) + "]"
                                 << FilePatches{} << notMd5;
    // The doubled backslash leaves a JSON escape in the text, which the parser turns into one NUL:
    // 31 digits and the NUL make 32 characters, so a check of the length alone would let it pass.
    QTest::newRow("from with NUL")
        << "[" + patch(from1.left(31) + "\\u0000", "5", sha) + "]" << FilePatches{} << notMd5;
    QTest::newRow("from missing") << QByteArray("[{\"size\":5,\"sha256\":\"" + sha.toLatin1() +
                                                "\"}]")
                                  << FilePatches{} << notMd5;
    const QString notSize = "a patch's \"size\" is not a byte count";
    QTest::newRow("size zero") << "[" + patch(from1, "0", sha) + "]" << FilePatches{} << notSize;
    QTest::newRow("size negative")
        << "[" + patch(from1, "-5", sha) + "]" << FilePatches{} << notSize;
    QTest::newRow("size fraction")
        << "[" + patch(from1, "12.5", sha) + "]" << FilePatches{} << notSize;
    QTest::newRow("size a text") << "[" + patch(from1, "\"12\"", sha) + "]" << FilePatches{}
                                 << notSize;
    // 1e300 is a valid JSON number, but beyond 2^53 a double no longer holds every whole number,
    // so it cannot be taken as an exact count.
    QTest::newRow("size beyond 2^53")
        << "[" + patch(from1, "1e300", sha) + "]" << FilePatches{} << notSize;
    const QString notSha = "a patch's \"sha256\" is not a SHA-256";
    QTest::newRow("sha256 missing")
        << QByteArray("[{\"from\":\"" + from1.toLatin1() + "\",\"size\":5}]") << FilePatches{}
        << notSha;
    QTest::newRow("sha256 upper case")
        << "[" + patch(from1, "5", sha.toUpper()) + "]" << FilePatches{} << notSha;
    // from2 consists of valid digits, but has 32 of them instead of 64.
    QTest::newRow("sha256 an MD5")
        << "[" + patch(from1, "5", from2) + "]" << FilePatches{} << notSha;
    // read() passes `to` as the file's own MD5, so the second patch would start from the file it
    // is meant to produce.
    QTest::newRow("from the file itself") << "[" + good1 + "," + patch(to, "5", sha) + "]"
                                          << FilePatches{} << "a patch from the file to itself";
    // The sizes differ, 1234 and 99, so it is the shared "from" that makes them clash, not equal
    // contents.
    QTest::newRow("two from the same file") << "[" + good1 + "," + patch(from1, "99", sha) + "]"
                                            << FilePatches{} << "two patches from " + from1;
}

void TestFilePatches::read()
{
    QFETCH(QByteArray, value);
    QFETCH(FilePatches, patches);
    QFETCH(QString, refusal);
    // An empty value builds "{}", where looking up the member gives an undefined value; that
    // differs from the "null" row, which is refused.
    const QJsonObject entry =
        QJsonDocument::fromJson(value.isEmpty() ? QByteArray("{}") : "{\"patches\":" + value + "}")
            .object();
    // Checks the table itself: a row with broken JSON would parse to an empty object and pass for
    // an absent member.
    QVERIFY(!entry.isEmpty() || value.isEmpty());
    // Starts with text so that accepted rows, which expect an empty refusal, show that a
    // successful read clears it.
    QString why = QStringLiteral("left from before");
    QCOMPARE(filepatches::fromJson(entry.value(filepatches::memberName), to, why), patches);
    QCOMPARE(why, refusal);
}

void TestFilePatches::writtenReadsBack()
{
    // The sizes are the two ends of the range: 1, as zero is refused, and 2^53 - 1, up to which a
    // double holds each whole number exactly. One patch has the default format and one names
    // Delta, so both ways of writing are covered.
    const FilePatches patches{{from2, 1, sha},
                              {from1, 9007199254740991LL, sha, filepatches::Format::Delta}};
    const QByteArray written =
        QJsonDocument(QJsonObject{{filepatches::memberName, filepatches::toJson(patches)}})
            .toJson();
    QString why;
    QCOMPARE(filepatches::fromJson(
                 QJsonDocument::fromJson(written).object().value(filepatches::memberName), to, why),
             patches);
    QVERIFY(why.isEmpty());
}

void TestFilePatches::name()
{
    // The name adds a dot and 32 digits twice, 66 characters, and a suffix of four, which makes
    // 70. The folder part stays in front, and the older MD5 comes before the newer.
    QCOMPARE(filepatches::patchName(QStringLiteral("plugins/a.dll"), from1, to),
             QStringLiteral("plugins/a.dll.") + from1 + '.' + to + ".zst");
    // Of the same length: the staged file's name is the patch's less 70.
    QCOMPARE(filepatches::patchName(QStringLiteral("plugins/a.dll"), from1, to,
                                    filepatches::Format::Delta),
             QStringLiteral("plugins/a.dll.") + from1 + '.' + to + ".zvd");
}

// Runs without a display, as nothing here needs a GUI. The moc output is included after it because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestFilePatches)
#include "tst_filepatches.moc"
