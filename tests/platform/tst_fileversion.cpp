/*
 * Feeds platform::fileVersion prepared PE images, paths that are no regular file, tiny headers,
 * cut-off copies and damaged bytes, and checks the text it returns. An empty result stands for the
 * cases without a usable version. Prepared images come from the ZEV_PE_FIXTURES directory, while
 * the tests that make their own input keep overwriting one file each in a shared scratch
 * directory. versionDataEnd() tells the truncation test from which length on a version may appear.
 */
#include "fileversion.h"
#include "testsupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <random>

namespace {

QString fixture(const QString &name)
{
    // ZEV_PE_FIXTURES has to be a string literal, because it is joined with the slash at compile
    // time.
    return QStringLiteral(ZEV_PE_FIXTURES "/") + name + QStringLiteral(".exe");
}

// End of the VS_VERSIONINFO data in a fixture with one version resource:
// its root block starts 6 bytes before the UTF-16 key and gives its length.
int versionDataEnd(const QByteArray &image)
{
    // The length is given because the text holds NUL bytes: 15 characters of two bytes each.
    const QByteArray key = QByteArray("V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0", 30);
    // A missing key gives -1 - 6 = -7, so the test below catches that as well as a key too near
    // the start.
    const int start = image.indexOf(key) - 6;
    if (start < 0)
        return -1;
    // Low byte first; the casts keep bytes from 0x80 up from turning negative. Bytes 0x90 0x02
    // give 0x0290, or 656.
    const auto length = static_cast<unsigned char>(image[start]) |
                        static_cast<unsigned char>(image[start + 1]) << 8;
    return start + length;
}

} // namespace

class TestFileVersion : public QObject
{
    Q_OBJECT

private slots:
    void fixtures_data();
    void fixtures();
    void notFiles_data();
    void notFiles();
    void tinyFiles_data();
    void tinyFiles();
    void truncated_data();
    void truncated();
    void garbage();

private:
    // A member, so that notFiles_data() can name paths in it and the test functions share it.
    QTemporaryDir scratch;
};

void TestFileVersion::fixtures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // An expected empty text matches a null QString too, as QString compares the two as equal.
    QTest::newRow("PE32+") << "basic64"
                           << "1.0.6.0";
    QTest::newRow("PE32") << "basic32"
                          << "1.0.6.0";
    QTest::newRow("first translation pair used") << "firstpair"
                                                 << "2.0.0.1";
    QTest::newRow("FileVersion only under second pair") << "secondpaironly"
                                                        << "";
    QTest::newRow("FileVersion only under second pair, PE32") << "secondpaironly32"
                                                              << "";
    QTest::newRow("no translation table") << "notranslation"
                                          << "";
    QTest::newRow("code page 04e4") << "codepage1252"
                                    << "3.1.4.1";
    QTest::newRow("table named 040904B0") << "uppercasetable"
                                          << "4.0.0.1";
    QTest::newRow("table named 040904B0, PE32") << "uppercasetable32"
                                                << "4.0.0.1";
    QTest::newRow("value name and table in any letter case") << "casefold"
                                                             << "4.0.0.2";
    QTest::newRow("languages: neutral first") << "languages_neutral"
                                              << "5.0.0.0";
    QTest::newRow("languages: then English (US)") << "languages_english"
                                                  << "5.1.0.9";
    QTest::newRow("languages: then first in directory") << "languages_other"
                                                        << "5.2.0.17";
    QTest::newRow("id 1 among other ids and names") << "otherids"
                                                    << "6.0.0.1";
    QTest::newRow("no id 1") << "noid1"
                             << "";
    QTest::newRow("string wins over fixed block") << "stringwins"
                                                  << "1.0.5.0";
    QTest::newRow("empty string") << "emptystring"
                                  << "";
    // The last four escaped bytes form one character, which takes two UTF-16 units.
    QTest::newRow("non-ASCII, surrogate pair, ends at NUL")
        << "unicode" << QString::fromUtf8("7.1 \xe7\x89\x88\xe6\x9c\xac \xf0\x9f\x98\x80");
    QTest::newRow("no resources, PE32+") << "noresource64"
                                         << "";
    QTest::newRow("no resources, PE32") << "noresource32"
                                        << "";
    // Following these entries without a limit on depth would never end.
    QTest::newRow("directory entries point back to the root") << "dirloop"
                                                              << "";
    QTest::newRow("hand-made resource") << "handmade"
                                        << "8.0";
    QTest::newRow("block names in any letter case") << "casefold_blocks"
                                                    << "8.0";
    // A walk that steps on by the child's length alone would stand still here.
    QTest::newRow("child of length zero") << "zerochild"
                                          << "";
    QTest::newRow("child longer than its parent") << "overlong"
                                                  << "";
    QTest::newRow("data outside every section") << "badrva"
                                                << "";
}

void TestFileVersion::fixtures()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    const QString path = fixture(name);
    // Needed because many rows expect an empty text, which a missing fixture would give too.
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    QCOMPARE(platform::fileVersion(path), expected);
}

void TestFileVersion::notFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << scratch.filePath(QStringLiteral("missing.exe"));
    QTest::newRow("directory") << scratch.path();
}

void TestFileVersion::notFiles()
{
    QFETCH(QString, path);
    QVERIFY(scratch.isValid());
    QCOMPARE(platform::fileVersion(path), QString());
}

void TestFileVersion::tinyFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray farHeader(64, '\0');
    farHeader[0] = 'M';
    farHeader[1] = 'Z';
    // The four bytes at 0x3c are the little-endian offset of the PE header: ff 00 00 7f is
    // 0x7f0000ff, still positive as a signed 32-bit number but far past the 64 bytes present.
    farHeader[0x3c] = '\xff';
    farHeader[0x3f] = '\x7f';
    QByteArray peAtEnd(64, '\0');
    peAtEnd[0] = 'M';
    peAtEnd[1] = 'Z';
    // Points at byte 64, where the signature is appended next, so the file ends at 68 bytes with
    // no file header.
    peAtEnd[0x3c] = 64;
    peAtEnd += QByteArray("PE\0\0", 4);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("only MZ") << QByteArray("MZ");
    // Offset 0 here leads back to the MZ bytes, which are no PE signature.
    QTest::newRow("DOS header only") << farHeader.left(2) + QByteArray(62, '\0');
    QTest::newRow("PE header past the end") << farHeader;
    QTest::newRow("PE signature, nothing after") << peAtEnd;
}

void TestFileVersion::tinyFiles()
{
    QFETCH(QByteArray, bytes);
    const QString path = scratch.filePath(QStringLiteral("tiny.exe"));
    QVERIFY(testsupport::writeFile(path, bytes));
    QCOMPARE(platform::fileVersion(path), QString());
}

void TestFileVersion::truncated_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("PE32+") << "basic64";
    QTest::newRow("PE32") << "basic32";
}

// Cut at every length: nothing until the version data is all there, then
// nothing or the whole text, never a part of it.
void TestFileVersion::truncated()
{
    QFETCH(QString, name);
    const QByteArray image = testsupport::readFile(fixture(name));
    const int dataEnd = versionDataEnd(image);
    // Without this an unreadable fixture would give an empty image, and the loop would pass
    // without a single check.
    QVERIFY(dataEnd > 0 && dataEnd <= image.size());
    const QString path = scratch.filePath(QStringLiteral("cut.exe"));
    for (int length = 0; length < image.size(); ++length) {
        QVERIFY(testsupport::writeFile(path, image.left(length)));
        const QString version = platform::fileVersion(path);
        const QByteArray what =
            QStringLiteral("cut at %1: \"%2\"").arg(length).arg(version).toUtf8();
        if (length < dataEnd)
            QVERIFY2(version.isEmpty(), what.constData());
        else
            QVERIFY2(version.isEmpty() || version == QLatin1String("1.0.6.0"), what.constData());
    }
}

// Random files, and the real fixture with bytes overwritten at random: the
// reader must come back (the sanitizer build watches its reads).
void TestFileVersion::garbage()
{
    // A fixed seed, with plain modulo instead of the library's distributions, gives the same bytes
    // on each run, so a failure can be repeated.
    std::mt19937 random(20240601);
    const QString path = scratch.filePath(QStringLiteral("garbage.exe"));
    for (int round = 0; round < 200; ++round) {
        QByteArray bytes(static_cast<int>(random() % 8192), '\0');
        for (char &byte : bytes)
            byte = static_cast<char>(random());
        // Even rounds carry the MZ mark, so that they get beyond a check of the first two bytes; a
        // file of zero or one byte stays as it is.
        if (round % 2 == 0 && bytes.size() >= 2)
            bytes.replace(0, 2, "MZ");
        QVERIFY(testsupport::writeFile(path, bytes));
        QCOMPARE(platform::fileVersion(path), QString());
    }

    const QByteArray image = testsupport::readFile(fixture(QStringLiteral("basic64")));
    // Also keeps the modulo by the image size below from dividing by zero.
    QVERIFY(!image.isEmpty());
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes = image;
        // One to eight writes at random places. Each round starts again from the intact image, so
        // damage doesn't add up.
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i)
            bytes[static_cast<int>(random() % static_cast<unsigned>(bytes.size()))] =
                static_cast<char>(random());
        QVERIFY(testsupport::writeFile(path, bytes));
        // A version resource holds at most 64 KiB of UTF-16.
        QVERIFY(platform::fileVersion(path).size() < 32768);
    }
}

QTEST_GUILESS_MAIN(TestFileVersion)
#include "tst_fileversion.moc"
