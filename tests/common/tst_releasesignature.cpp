// The signature check over server documents, with libsodium: the published
// Ed25519 test vector, key lists as the build spells them, and signature
// files that are almost right.
#include "filedigest.h"
#include "releasesignature.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

using namespace releasesignature;

namespace {

// RFC 8032, section 7.1, test 2: a one-byte message.
const QByteArray rfcPublicKey =
    QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
// The 32-byte private half of the vector. The tests append the public key to it to get the 64-byte
// form that libsodium signs with.
const QByteArray rfcSeed =
    QByteArray::fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const QByteArray rfcMessage = QByteArray::fromHex("72");
const QByteArray rfcSignature =
    QByteArray::fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

struct KeyPair
{
    QByteArray publicKey;
    QByteArray secretKey;
};

// Random on each call, so the rows built from it can expect valid or not valid, but no fixed
// bytes.
KeyPair newKeyPair()
{
    KeyPair pair;
    generateKeyPair(pair.publicKey, pair.secretKey);
    return pair;
}

} // namespace

class TestReleaseSignature : public QObject
{
    Q_OBJECT

private slots:
    void publishedVector();
    void keyLists_data();
    void keyLists();
    void signatureFiles_data();
    void signatureFiles();
    void secretKeys();
    void sha256();

private:
    // Qt Test runs the data slot once on the same object before the rows, so the key stored there
    // is still set when each row is checked.
    QByteArray signerKey; // set by signatureFiles_data
};

// The check is Ed25519 as everyone else computes it, not a look-alike.
void TestReleaseSignature::publishedVector()
{
    const QByteArray file = rfcSignature.toBase64() + '\n';
    QVERIFY(isSignedBy(rfcMessage, file, {rfcPublicKey}));
    QVERIFY(!isSignedBy(QByteArray::fromHex("73"), file, {rfcPublicKey}));
    // Without keys nothing counts as signed; an empty list must not switch the check off.
    QVERIFY(!isSignedBy(rfcMessage, file, {}));
    // libsodium's secret key is seed + public key.
    QCOMPARE(publicKeyOf(rfcSeed + rfcPublicKey), rfcPublicKey);
    // Ed25519 signatures are deterministic, so the whole file can be compared with the published
    // signature.
    QCOMPARE(signatureFile(rfcMessage, rfcSeed + rfcPublicKey), file);
}

void TestReleaseSignature::keyLists_data()
{
    const QString a = QString::fromLatin1(rfcPublicKey.toBase64());
    const QString b = QString::fromLatin1(QByteArray(32, '\x11').toBase64());
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("count");
    QTest::newRow("none") << "" << true << 0;
    QTest::newRow("blanks only") << " \n\t" << true << 0;
    QTest::newRow("one") << a << true << 1;
    QTest::newRow("two, blank") << a + " " + b << true << 2;
    QTest::newRow("two, semicolon") << a + ";" + b << true << 2;
    QTest::newRow("two, comma and blanks") << " " + a + " , " + b + "\n" << true << 2;
    QTest::newRow("same twice") << a + ";" + a << true << 1;
    // 32 bytes encode to 43 digits and one '='. Cutting at 43 removes just the padding, and that
    // alone is refused.
    QTest::newRow("without padding") << a.left(43) << false << 0;
    // 31, 32 and 33 bytes all encode to 44 characters, so the length of the text cannot tell them
    // apart; the decoded size has to be checked.
    QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'x').toBase64()) << false << 0;
    QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'x').toBase64()) << false << 0;
    // Same 32 bytes, but the unused low bits of the last digit set.
    const QString digits =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    // 43 digits carry 258 bits for a 256-bit key, which leaves the two lowest bits of the last
    // digit unused. Here that digit is 'w', number 48, and | 1 makes it 'x', number 49, which a
    // lenient decoder turns into the same key.
    const QChar loose = digits.at(digits.indexOf(a.at(42)) | 1);
    QTest::newRow("not canonical") << a.left(42) + loose + "=" << false << 0;
    QTest::newRow("hex instead of base64")
        << QString::fromLatin1(rfcPublicKey.toHex()) << false << 0;
    QTest::newRow("one good, one bad") << a + ";" + "garbage" << false << 0;
    QTest::newRow("non-ASCII") << a.left(42) + "é=" << false << 0;
}

// A list with one bad key is refused whole: the build stops rather than
// trusting fewer keys than were asked for.
void TestReleaseSignature::keyLists()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, count);
    // Starts as the opposite of what is expected, so a parser that never sets the flag fails the
    // row.
    bool parsed = !ok;
    const PublicKeys keys = parsePublicKeys(text, &parsed);
    QCOMPARE(parsed, ok);
    QCOMPARE(keys.size(), count);
    if (count > 0)
        QCOMPARE(keys.first(), rfcPublicKey);
}

void TestReleaseSignature::signatureFiles_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>(
        "keys"); // 1: the signer's; 2: another's first, then the signer's; 0: another's
    QTest::addColumn<bool>("valid");

    const KeyPair signer = newKeyPair();
    const QByteArray document = "{\n    \"version\": \"7\"\n}\n";
    const QByteArray good = signatureFile(document, signer.secretKey);
    // signatureFile returns an empty array when it cannot sign; stopping here keeps the rows from
    // being built on one.
    QVERIFY(good.endsWith('\n'));
    const QByteArray bare = good.trimmed();
    QTest::newRow("as written") << document << good << 1 << true;
    QTest::newRow("rotated: second key of two") << document << good << 2 << true;
    QTest::newRow("another key only") << document << good << 0 << false;
    QTest::newRow("without line end") << document << bare << 1 << true;
    QTest::newRow("CR LF") << document << bare + "\r\n" << 1 << true;
    QTest::newRow("document one byte longer") << document + " " << good << 1 << false;
    QByteArray flipped = document;
    // Byte 5 is a blank of the indentation and becomes '!'. The length stays the same, so only the
    // signature can tell.
    flipped[5] = char(flipped[5] ^ 1);
    QTest::newRow("document one bit changed") << flipped << good << 1 << false;
    // One line end, LF or CR LF, is tolerated after the signature, and the rows above cover both.
    // Anything beyond that is refused.
    QTest::newRow("two line ends") << document << good + "\n" << 1 << false;
    QTest::newRow("leading blank") << document << " " + good << 1 << false;
    QTest::newRow("empty file") << document << QByteArray() << 1 << false;
    // 80 characters are still well-formed Base64, but decode to 60 bytes instead of the 64 of a
    // signature.
    QTest::newRow("truncated") << document << bare.left(80) + "\n" << 1 << false;
    QByteArray raw = QByteArray::fromBase64(bare);
    // Encoded again, this is a well-formed file of the right size. It has no line end, which is
    // accepted by itself, so the refusal must come from the changed bit.
    raw[0] = char(raw[0] ^ 0x80);
    QTest::newRow("signature one bit changed") << document << raw.toBase64() << 1 << false;
    QTest::newRow("signature twice") << document << bare + bare << 1 << false;
    QTest::newRow("huge file") << document << good + QByteArray(4096, 'A') << 1 << false;
    QTest::newRow("empty document, its signature")
        << QByteArray() << signatureFile(QByteArray(), signer.secretKey) << 1 << true;

    signerKey = signer.publicKey;
}

void TestReleaseSignature::signatureFiles()
{
    QFETCH(QByteArray, document);
    QFETCH(QByteArray, file);
    QFETCH(int, keys);
    QFETCH(bool, valid);
    // A fresh pair for each row, unrelated to the signer's.
    const QByteArray other = newKeyPair().publicKey;
    PublicKeys list;
    if (keys == 0)
        list = {other};
    else if (keys == 1)
        list = {signerKey};
    else
        list = {other, signerKey};
    QCOMPARE(isSignedBy(document, file, list), valid);
}

void TestReleaseSignature::secretKeys()
{
    const KeyPair pair = newKeyPair();
    QCOMPARE(pair.secretKey.size(), secretKeyBytes);
    QCOMPARE(publicKeyOf(pair.secretKey), pair.publicKey);
    // A secret key whose public half is not its own signs nothing.
    QByteArray mixed = pair.secretKey.left(32) + newKeyPair().publicKey;
    QVERIFY(publicKeyOf(mixed).isEmpty());
    QVERIFY(signatureFile("x", mixed).isEmpty());
    // A public key has 32 bytes where a secret key has 64. The wrong length has to give an empty
    // result rather than a read past the end.
    QVERIFY(publicKeyOf(pair.publicKey).isEmpty());
    QVERIFY(signatureFile("x", pair.publicKey).isEmpty());
}

void TestReleaseSignature::sha256()
{
    // FIPS 180-2 example and the empty input, streamed in pieces.
    QByteArray abc = "abc";
    // QBuffer works on the array it is given a pointer to, so abc has to outlive it.
    QBuffer buffer(&abc);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QCOMPARE(filedigest::deviceSha256(&buffer),
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // No device gives a null string, not the digest of empty input, so a caller can tell the two
    // apart.
    QVERIFY(filedigest::deviceSha256(nullptr).isNull());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Five pieces come to 15 bytes more than five times readSize, so the digest needs several
    // reads, and their borders do not fall on those of the pieces.
    const QByteArray piece(filedigest::readSize + 3, 'z');
    QCryptographicHash expected(QCryptographicHash::Sha256);
    for (int i = 0; i < 5; ++i) {
        file.write(piece);
        expected.addData(piece);
    }
    // Closing flushes what QFile still buffers; without it fileSha256, which opens the path anew,
    // could miss the end of the file.
    file.close();
    QCOMPARE(filedigest::fileSha256(path), QString::fromLatin1(expected.result().toHex()));
    QVERIFY(filedigest::fileSha256(dir.filePath(QStringLiteral("missing"))).isEmpty());
    QCOMPARE(filedigest::fileSha256(dir.path()), QString()); // a directory is not read
}

QTEST_GUILESS_MAIN(TestReleaseSignature)
#include "tst_releasesignature.moc"
