// The digest check of a finished transfer and the digests of local files.
#include "tovrinupdater.h"
#include "updaterprobe.h"

#include "testsupport.h"

#include <QCryptographicHash>
#include <QtTest>

using namespace testsupport;

namespace {

// Tests how the updater checks a finished transfer and how it computes digests and versions of
// local files. For the transfer check, UpdaterProbe puts the download file, the request and the
// expected digests straight into the updater, so no network is needed; checkMD5 then has to pick
// the right digest for the kind of request. The expected values come from this helper, which
// hashes bytes in memory and gives lower-case hex, independently of the updater's own file
// reading.
QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace

class TestFileIdentity : public QObject
{
    Q_OBJECT

private slots:
    void checkMD5_data();
    void checkMD5();
    void fileDigests();
};

// The values index `kinds` in checkMD5(), so both must keep the same order.
enum Arrived { UpdaterPackage, Manifest, FileIndex, ListedFile };
// Lets the enum be stored in a QVariant, as the data table's column and QFETCH require.
Q_DECLARE_METATYPE(Arrived)

void TestFileIdentity::checkMD5_data()
{
    QTest::addColumn<Arrived>("arrived");
    QTest::addColumn<bool>("unpacked"); // false: no download file
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("passes");
    const QString good = md5Of("contents");
    QTest::newRow("updater package") << UpdaterPackage << true << good << true;
    QTest::newRow("updater package, upper-case digest")
        << UpdaterPackage << true << good.toUpper() << true;
    QTest::newRow("updater package, other digest") << UpdaterPackage << true << md5Of("x") << false;
    // A missing expected digest fails the check; it does not mean that there is nothing to
    // compare.
    QTest::newRow("updater package, no digest given")
        << UpdaterPackage << true << QString() << false;
    QTest::newRow("updater package, nothing unpacked") << UpdaterPackage << false << good << false;
    QTest::newRow("manifest, never checked") << Manifest << false << QString() << true;
    QTest::newRow("file index, never checked") << FileIndex << true << md5Of("x") << true;
    QTest::newRow("listed file") << ListedFile << true << good << true;
    QTest::newRow("listed file, upper-case digest") << ListedFile << true << good.toUpper() << true;
    QTest::newRow("listed file, other digest") << ListedFile << true << md5Of("x") << false;
    QTest::newRow("listed file, no digest given") << ListedFile << true << QString() << false;
    QTest::newRow("listed file, nothing unpacked") << ListedFile << false << good << false;
}

// A listed file is checked against the entry its request names; the log
// names it and both digests.
void TestFileIdentity::checkMD5()
{
    QFETCH(Arrived, arrived);
    QFETCH(bool, unpacked);
    QFETCH(QString, expected);
    QFETCH(bool, passes);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("unpacked"), "contents"));
    QFile file(dir.filePath("unpacked"));
    QVERIFY(file.open(QIODevice::ReadOnly));

    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    probe.downloadFile() = unpacked ? &file : nullptr;
    // In the order of Arrived, whose value is the index.
    const Request::Kind kinds[] = {Request::UpdaterPackage, Request::Manifest, Request::FileIndex,
                                   Request::ListedPackage};
    probe.current().kind = kinds[arrived];
    probe.current().entry = arrived == ListedFile ? 1 : -1;
    // Digests that do not belong to the request under test are set to a wrong value, so a check
    // that consults the wrong source, or the wrong list entry, fails its row.
    probe.manifest().updateSystemMd5 = arrived == UpdaterPackage ? expected : md5Of("wrong");
    probe.fileIndex().fileList = {
        {"first.dll", "", md5Of("wrong")},
        {"sub/arrived.dll", "", arrived == ListedFile ? expected : md5Of("wrong")},
        {"third.dll", "", md5Of("wrong")}};

    const QString digest = unpacked ? md5Of("contents") : QString();
    const QByteArray digestLine =
        "localmd5 \"" + digest.toLatin1() + "\" checkMD5 \"" + expected.toLatin1() + "\"";
    if (arrived == ListedFile) {
        QTest::ignoreMessage(QtDebugMsg, "filename \"sub/arrived.dll\"");
        QTest::ignoreMessage(QtDebugMsg, digestLine.constData());
    }
    // When a failing check lacks either digest, the line is logged once more. A listed file
    // without an expected digest therefore logs it twice, and needs two ignoreMessage calls, since
    // each one covers a single message and an absent message fails the test.
    if (!passes && (digest.isEmpty() || expected.isEmpty()))
        QTest::ignoreMessage(QtDebugMsg, digestLine.constData());
    QCOMPARE(updater.checkMD5(), passes);
    // The file lives on this function's stack, so the updater must not keep a pointer to it into
    // its own destruction.
    probe.downloadFile() = nullptr;
}

void TestFileIdentity::fileDigests()
{
    QTemporaryDir dir;
    // One byte more than 4096, and that last byte differs from the rest, so reading that stops
    // after 4096 bytes gives another digest.
    QByteArray big(4097, 'z');
    big[4096] = 'y';
    QVERIFY(writeFile(dir.filePath("big"), big));
    QVERIFY(writeFile(dir.filePath("empty"), QByteArray()));
    QCOMPARE(TovrinUpdater::fileMd5(dir.filePath("big")), md5Of(big));
    // An empty file has a real digest, the MD5 of zero bytes, which tells it apart from a missing
    // file with its empty result.
    QCOMPARE(TovrinUpdater::fileMd5(dir.filePath("empty")),
             QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    QVERIFY(TovrinUpdater::fileMd5(dir.filePath("missing")).isEmpty());
    QVERIFY(TovrinUpdater::deviceMd5(nullptr).isNull());
    // A file of plain bytes carries no version and gives the same empty result as a missing one.
    QVERIFY(TovrinUpdater::fileVersion(dir.filePath("big")).isEmpty());
    QVERIFY(TovrinUpdater::fileVersion(dir.filePath("missing")).isEmpty());
}

QTEST_GUILESS_MAIN(TestFileIdentity)
#include "tst_fileidentity.moc"
