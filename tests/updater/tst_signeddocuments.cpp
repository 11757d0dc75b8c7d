// What a keyed updater asks of a server document beyond its signature:
// the expiry, the per-file SHA-256 and the signed package sizes, as read
// from the JSON.
#include "serverdocuments.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Checks the refusal texts that signedManifestRefusal() and signedFileIndexRefusal() return, where
// an empty text means accepted, and how readFileIndex() and readManifest() take in package sizes.
// The expiry rows set the records' fields directly; the digest and size rows go through the JSON
// readers first. Everything is measured against one fixed moment in UTC that is passed in, so the
// results do not depend on the clock or the time zone of the machine.
const QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(12, 0, 0), Qt::UTC);
// 64 digits, the length of a SHA-256 in hex. Only its form matters in these tests, as no file is
// digested.
const QString sha = QString(64, QLatin1Char('0'));

} // namespace

class TestSignedDocuments : public QObject
{
    Q_OBJECT

private slots:
    void expiry_data();
    void expiry();
    void fileDigests_data();
    void fileDigests();
    void packageSizes_data();
    void packageSizes();
};

void TestSignedDocuments::expiry_data()
{
    QTest::addColumn<QString>("expires");
    QTest::addColumn<QString>("refusal"); // empty: accepted
    // A signed document that never expires could be replayed for ever.
    QTest::newRow("none") << ""
                          << "no expiry";
    QTest::newRow("tomorrow") << "2026-12-16T12:00:00Z"
                              << "";
    // Together with the next row this pins the boundary: the expiry has to be later than now, so
    // 12:00:01 is accepted at 12:00:00 and 12:00:00 itself is not. There is no grace period either
    // way.
    QTest::newRow("one second ahead") << "2026-12-15T12:00:01Z"
                                      << "";
    QTest::newRow("this second") << "2026-12-15T12:00:00Z"
                                 << "expired at";
    QTest::newRow("last year") << "2025-12-15T12:00:00Z"
                               << "expired at";
    // Only the publisher's own form: a time zone or a date alone could be
    // read in more than one way.
    QTest::newRow("offset") << "2026-12-16T12:00:00+01:00"
                            << "unreadable expiry";
    QTest::newRow("date only") << "2026-12-16"
                               << "unreadable expiry";
    QTest::newRow("local time") << "2026-12-16T12:00:00"
                                << "unreadable expiry";
    // Well formed but not in the calendar. It has to count as unreadable; rolling it over to a day
    // in March would report it as expired instead.
    QTest::newRow("no such day") << "2026-02-30T12:00:00Z"
                                 << "unreadable expiry";
    QTest::newRow("words") << "never"
                           << "unreadable expiry";
}

void TestSignedDocuments::expiry()
{
    QFETCH(QString, expires);
    QFETCH(QString, refusal);
    ServerManifest manifest;
    manifest.expires = expires;
    ServerFileIndex index;
    index.expires = expires;
    const QString manifestWhy = signedManifestRefusal(manifest, now);
    const QString indexWhy = signedFileIndexRefusal(index, now);
    QCOMPARE(manifestWhy.isEmpty(), refusal.isEmpty());
    // Both documents have to give the same text for the same expiry, so the table needs only one
    // column for the two.
    QCOMPARE(indexWhy, manifestWhy);
    // Only the beginning is compared, because the text may go on after it, as "expired at" does.
    if (!refusal.isEmpty())
        QVERIFY2(manifestWhy.startsWith(refusal), qPrintable(manifestWhy));
}

void TestSignedDocuments::fileDigests_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("refusal");
    const QByteArray good =
        "{\"file_name\":\"a.dll\",\"hash\":\"x\",\"sha256\":\"" + sha.toLatin1() + "\"}";
    // The same entry twice: each needs a digest, but they need not differ.
    QTest::newRow("every entry") << "{\"file_list\":[" + good + "," + good + "]}"
                                 << "";
    QTest::newRow("no entries") << QByteArray("{\"file_list\":[]}") << "";
    // One entry without a digest refuses the whole index, and the text names that file, not the
    // good one before it.
    QTest::newRow("one without") << "{\"file_list\":[" + good + ",{\"file_name\":\"b.dll\"}]}"
                                 << "no sha256 for b.dll";
    // Digits have no upper case, so the zeros are replaced to get 64 letters A: right in length
    // and valid as hex, refused for the case alone.
    QTest::newRow("upper case") << "{\"file_list\":[{\"file_name\":\"c\",\"sha256\":\"" +
                                       sha.toUpper().replace('0', 'A').toLatin1() + "\"}]}"
                                << "no sha256 for c";
    QTest::newRow("63 digits") << "{\"file_list\":[{\"file_name\":\"d\",\"sha256\":\"" +
                                      sha.left(63).toLatin1() + "\"}]}"
                               << "no sha256 for d";
    // A digest of the wrong JSON type is reported like a missing one.
    QTest::newRow("a number") << QByteArray("{\"file_list\":[{\"file_name\":\"e\",\"sha256\":7}]}")
                              << "no sha256 for e";
}

void TestSignedDocuments::fileDigests()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, refusal);
    QJsonObject object = QJsonDocument::fromJson(json).object();
    // Without a valid expiry the refusal could be about that and hide the one under test. This is
    // one day after now.
    object.insert("expires", "2026-12-16T12:00:00Z"); // the expiry has a table of its own
    const ServerFileIndex index = readFileIndex(object);
    // The digests lie in a list parallel to the entries. An entry without one still takes a place
    // there, or later digests would belong to the wrong files.
    QCOMPARE(index.fileSha256.size(), index.fileList.size());
    QCOMPARE(signedFileIndexRefusal(index, now).isEmpty(), refusal.isEmpty());
    QCOMPARE(signedFileIndexRefusal(index, now), refusal.isEmpty() ? QString() : refusal);
}

void TestSignedDocuments::packageSizes_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<qint64>("size"); // -1: no limit read
    QTest::newRow("bytes") << QByteArray("1234") << qint64(1234);
    // Zero is a limit of its own and must not be confused with -1, which stands for no limit read.
    QTest::newRow("empty package") << QByteArray("0") << qint64(0);
    // This is 2^33, which would not survive a pass through a 32-bit integer.
    QTest::newRow("large") << QByteArray("8589934592") << qint64(8589934592LL);
    QTest::newRow("text") << QByteArray("\"1234\"") << qint64(-1);
    QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
    QTest::newRow("fraction") << QByteArray("12.5") << qint64(-1);
    // JSON numbers are read as doubles, and above 2^53 these no longer hold every whole number, so
    // such a size is treated as not given.
    QTest::newRow("beyond 2^53") << QByteArray("1e300") << qint64(-1);
    QTest::newRow("null") << QByteArray("null") << qint64(-1);
}

void TestSignedDocuments::packageSizes()
{
    QFETCH(QByteArray, value);
    QFETCH(qint64, size);
    // The value is spliced in unquoted, so each row decides its own JSON type. The empty second
    // element shows that a missing size reads as -1 in its own position.
    const ServerFileIndex index = readFileIndex(
        QJsonDocument::fromJson("{\"file_list\":[{\"file_name\":\"a\",\"package_size\":" + value +
                                "},{}]}")
            .object());
    QCOMPARE(index.filePackageSize, (QVector<qint64>{size, -1}));
    const ServerManifest manifest = readManifest(
        QJsonDocument::fromJson("{\"update_system_package_size\":" + value + "}").object());
    QCOMPARE(manifest.updateSystemPackageSize, size);
}

QTEST_GUILESS_MAIN(TestSignedDocuments)
#include "tst_signeddocuments.moc"
