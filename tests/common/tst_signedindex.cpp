// The install tool's check of the user's update list against the vendor's
// signed file index, over bytes: what must hold before any digest is taken.
#include "signedindex.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Both are in lower case and hold letters, so toUpper() on md5A gives a different string with the
// same digest value.
const QString md5A = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString md5B = QStringLiteral("fedcba9876543210fedcba9876543210");
// 64 digits is the length of a SHA-256 in hex, and two different ones show whether a name was
// given its own digest or its neighbour's.
const QString shaA = QString(64, QLatin1Char('a'));
const QString shaB = QString(64, QLatin1Char('b'));

// Far enough ahead that the expiry check cannot decide the rows about names and digests.
const QString future = QStringLiteral("2999-01-01T00:00:00Z");

// Builds one element of the index's "file_list". The size is the same 5 for every entry, which is
// the number listedDigests() expects back.
QJsonObject entry(const QString &name, const QString &md5, const QString &sha256)
{
    QJsonObject object{{"file_name", name}, {"version", ""}, {"hash", md5}, {"size", 5}};
    // The test is for null, not empty: QString() leaves the key out altogether, while "" would be
    // written as an empty value.
    if (!sha256.isNull())
        object.insert("sha256", sha256);
    return object;
}

} // namespace

// listedDigests() varies the list, the digests and the signing key under a fixed expiry, and
// expiry() varies the expiry alone, so a refusal has a single cause in either table.
class TestSignedIndex : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listedDigests_data();
    void listedDigests();
    void expiry_data();
    void expiry();

private:
    QByteArray publicKey;
    QByteArray secretKey;
    QByteArray otherSecretKey;
};

// QtTest runs this slot before the other tests and skips them if it fails, so the rows can count
// on all three keys being filled.
void TestSignedIndex::initTestCase()
{
    // This public key is dropped on purpose. The checks pass publicKey as the one accepted key, so
    // a signature made with otherSecretKey matches nothing.
    QByteArray otherPublic;
    QVERIFY(releasesignature::generateKeyPair(publicKey, secretKey));
    QVERIFY(releasesignature::generateKeyPair(otherPublic, otherSecretKey));
}

void TestSignedIndex::listedDigests_data()
{
    QTest::addColumn<QJsonArray>("indexFiles");
    QTest::addColumn<QString>("indexRelease");
    QTest::addColumn<bool>("otherKey");
    QTest::addColumn<QStringList>("listed"); // "name:md5"
    QTest::addColumn<QString>("listRelease");
    // When not empty it is a part of the reason, looked for with contains(), so a row may give
    // just the beginning, such as "MD5 differs".
    QTest::addColumn<QString>("why"); // empty: accepted

    const QJsonArray two{entry("a.dll", md5A, shaA), entry("sub/b.dll", md5B, shaB)};
    const QString a = "a.dll:" + md5A;
    const QString b = "sub/b.dll:" + md5B;
    QTest::newRow("both listed") << two << "12" << false << QStringList{a, b} << "12"
                                 << "";
    QTest::newRow("one listed") << two << "12" << false << QStringList{b} << "12"
                                << "";
    // The list has two entries but one name, so a single digest is expected and sub/b.dll is
    // handed back as unlisted.
    QTest::newRow("listed twice (fetched again)")
        << two << "12" << false << QStringList{a, a} << "12"
        << "";
    QTest::newRow("MD5 in upper case in the list")
        << two << "12" << false << QStringList{"a.dll:" + md5A.toUpper()} << "12"
        << "";
    QTest::newRow("nothing listed") << two << "12" << false << QStringList{} << "12"
                                    << "";
    QTest::newRow("signed by another key") << two << "12" << true << QStringList{a} << "12"
                                           << "not signed by a built-in key";
    // One unknown name refuses the whole list, even though a.dll beside it is in order.
    QTest::newRow("file the index does not name")
        << two << "12" << false << QStringList{a, "evil.dll:" + md5A} << "12"
        << "not in the signed file index: evil.dll";
    QTest::newRow("other MD5 than signed")
        << two << "12" << false << QStringList{"a.dll:" + md5B} << "12"
        << "MD5 differs from the signed file index: a.dll";
    QTest::newRow("empty MD5") << two << "12" << false << QStringList{"a.dll:"} << "12"
                               << "MD5 differs";
    QTest::newRow("list of another release") << two << "12" << false << QStringList{a} << "13"
                                             << "signed file index is release 12";
    // Both releases are empty and therefore equal, yet the index must be refused: equality is not
    // enough without a release.
    QTest::newRow("no list release") << two << "" << false << QStringList{} << ""
                                     << "signed file index is release";
    QTest::newRow("signed entry without SHA-256")
        << QJsonArray{entry("a.dll", md5A, QString())} << "12" << false << QStringList{a} << "12"
        << "no SHA-256 in the signed file index: a.dll";
    // A missing SHA-256 matters just for files on the list. c.dll is not on it, so the index is
    // accepted and c.dll comes back as unlisted.
    QTest::newRow("unlisted entry without SHA-256")
        << QJsonArray{entry("a.dll", md5A, shaA), entry("c.dll", md5B, QString())} << "12" << false
        << QStringList{a} << "12"
        << "";
    QTest::newRow("SHA-256 in upper case") << QJsonArray{entry("a.dll", md5A, shaA.toUpper())}
                                           << "12" << false << QStringList{a} << "12"
                                           << "no SHA-256";
    // The MD5 is the same in both entries, so the clash has to be found in the SHA-256.
    QTest::newRow("name twice, other digests")
        << QJsonArray{entry("a.dll", md5A, shaA), entry("a.dll", md5A, shaB)} << "12" << false
        << QStringList{a} << "12"
        << "listed twice with other digests";
    QTest::newRow("name twice, same digests")
        << QJsonArray{entry("a.dll", md5A, shaA), entry("a.dll", md5A, shaA)} << "12" << false
        << QStringList{a} << "12"
        << "";
}

// Signs the row's index, splits the "name:md5" items into an UpdateList and checks the verdict.
// For an accepted row it then works out from the same input which names belong in digests and
// which in unlisted.
void TestSignedIndex::listedDigests()
{
    QFETCH(QJsonArray, indexFiles);
    QFETCH(QString, indexRelease);
    QFETCH(bool, otherKey);
    QFETCH(QStringList, listed);
    QFETCH(QString, listRelease);
    QFETCH(QString, why);

    const QByteArray index = QJsonDocument(QJsonObject{{"version", indexRelease},
                                                       {"update_url", "http://127.0.0.1/u/"},
                                                       {"expires", future},
                                                       {"file_list", indexFiles}})
                                 .toJson();
    // The signature covers these exact bytes, so the same array has to go to the check.
    // Serialising the object again with other spacing would break it.
    const QByteArray signature =
        releasesignature::signatureFile(index, otherKey ? otherSecretKey : secretKey);
    UpdateList list{listRelease, {}};
    // The first colon parts name from digest, so "a.dll:" yields the name a.dll and an empty MD5.
    for (const QString &item : listed)
        list.files.append({item.section(':', 0, 0), QString(), item.section(':', 1)});

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Both results start with a stale entry. If it were not cleared, a refused row would find them
    // not empty, and an accepted row would count one too many.
    signedindex::Digests digests{{"stale", {"left from before", 1}}};
    QVector<UpdateFileEntry> unlisted{{"stale", "", ""}};
    QString reason;
    const bool accepted = signedindex::listedDigests(index, signature, {publicKey}, list, now,
                                                     digests, unlisted, reason);
    QVERIFY2(accepted == why.isEmpty(), qPrintable(reason));
    if (!accepted) {
        QVERIFY2(reason.contains(why), qPrintable(reason));
        QVERIFY(digests.isEmpty() && unlisted.isEmpty());
        return;
    }
    // A set, because a file may be on the list twice and still gets one digest.
    QSet<QString> names;
    for (const UpdateFileEntry &file : list.files)
        names.insert(file.fileName);
    QCOMPARE(digests.size(), names.size());
    for (const QString &name : names) {
        // In the accepted rows the only listed name besides a.dll is sub/b.dll, hence shaB for the
        // other case.
        QCOMPARE(digests.value(name).sha256, name == "a.dll" ? shaA : shaB);
        QCOMPARE(digests.value(name).size, qint64(5));
    }
    // Whatever the release holds beyond the list is handed back, once each.
    QSet<QString> left;
    for (const QJsonValue &value : indexFiles) {
        const QString name = value.toObject().value("file_name").toString();
        if (!names.contains(name))
            left.insert(name);
    }
    QCOMPARE(unlisted.size(), left.size());
    for (const UpdateFileEntry &file : unlisted)
        QVERIFY(left.contains(file.fileName));

    // The same index with one byte changed is no longer the vendor's.
    QByteArray changed = index;
    // Only accepted rows get here, so the refusal below comes from the changed bytes: replace()
    // turns every "12" into "13" while the signature still belongs to the old text.
    changed.replace("12", "13");
    QVERIFY(!signedindex::listedDigests(changed, signature, {publicKey}, list, now, digests,
                                        unlisted, reason));
}

void TestSignedIndex::expiry_data()
{
    QTest::addColumn<QString>("expires");
    QTest::addColumn<QString>("why"); // empty: accepted
    QTest::newRow("in the future") << future << "";
    // The empty string makes expiry() leave the key out of the index rather than write an empty
    // value.
    QTest::newRow("none") << "" << "no expiry";
    QTest::newRow("past") << "2020-01-01T00:00:00Z" << "expired at 2020-01-01T00:00:00Z";
}

// A signed index that never expires, or has, could be replayed to roll a
// wallet back: the tool refuses it however long ago it was downloaded.
void TestSignedIndex::expiry()
{
    QFETCH(QString, expires);
    QFETCH(QString, why);
    QJsonObject top{{"version", "12"}, {"file_list", QJsonArray{entry("a.dll", md5A, shaA)}}};
    if (!expires.isEmpty())
        top.insert("expires", expires);
    const QByteArray index = QJsonDocument(top).toJson();
    const QByteArray signature = releasesignature::signatureFile(index, secretKey);
    signedindex::Digests digests;
    QVector<UpdateFileEntry> unlisted;
    QString reason;
    const bool accepted = signedindex::listedDigests(
        index, signature, {publicKey}, UpdateList{"12", {{"a.dll", "", md5A}}},
        QDateTime::currentDateTimeUtc(), digests, unlisted, reason);
    QCOMPARE(accepted, why.isEmpty());
    // An accepted row has an empty why, which contains() finds in every string, so this line tests
    // just the refused rows.
    QVERIFY2(reason.contains(why), qPrintable(reason));
}

QTEST_GUILESS_MAIN(TestSignedIndex)
#include "tst_signedindex.moc"
