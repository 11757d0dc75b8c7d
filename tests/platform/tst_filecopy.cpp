/*
 * Runs platform::copyFile on real files in a fresh temporary directory per data row and checks the
 * directory tree as well as the return value. The rows for contents and permissions must succeed;
 * the refusal rows must fail with an error text and leave the destination side as it was.
 * entries() supplies the listings that show whether a call left something behind.
 */
#include "filecopy.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

QStringList entries(const QString &dir)
{
    // Hidden and System make dot files and links without a target show up too, so that neither a
    // leftover temporary file nor the dangling link is missed; sorting by name lets two listings
    // be compared directly.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

} // namespace

class TestFileCopy : public QObject
{
    Q_OBJECT

private slots:
    void copiesContents_data();
    void copiesContents();
    void carriesPermissions_data();
    void carriesPermissions();
    void refuses_data();
    void refuses();
};

void TestFileCopy::copiesContents_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    QByteArray large(3 * 1024 * 1024 + 7, Qt::Uninitialized);
    // Multiplying by 131 alone repeats after 256 bytes, so the second term shifts the pattern
    // every 4099 bytes: byte 0 is 0 but byte 8192 is 1, and a piece copied twice or out of place
    // shows up.
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i * 131 + i / 4099);
    QTest::newRow("more than one piece") << large;
}

void TestFileCopy::copiesContents()
{
    QFETCH(QByteArray, contents);
    QTemporaryDir dir;
    const QString from = dir.filePath("from.dat");
    const QString to = dir.filePath("子目录 with blank/to.dat");
    QVERIFY(writeFile(from, contents));
    QVERIFY(QDir().mkpath(dir.filePath("子目录 with blank")));

    QString error;
    QVERIFY2(platform::copyFile(from, to, &error), qPrintable(error));
    QCOMPARE(readFile(to), contents);
    QCOMPARE(readFile(from), contents);
    // Nothing but the copy is left beside it.
    QCOMPARE(entries(dir.filePath("子目录 with blank")), QStringList{"to.dat"});
}

void TestFileCopy::carriesPermissions_data()
{
    QTest::addColumn<int>("permissions");
    using P = QFileDevice;
    QTest::newRow("program") << int(P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadUser |
                                    P::WriteUser | P::ExeUser | P::ReadGroup | P::ExeGroup |
                                    P::ReadOther | P::ExeOther);
    QTest::newRow("read-only") << int(P::ReadOwner | P::ReadUser | P::ReadGroup | P::ReadOther);
}

void TestFileCopy::carriesPermissions()
{
    QFETCH(int, permissions);
    QTemporaryDir dir;
    const QString from = dir.filePath("from");
    QVERIFY(writeFile(from, "contents"));
    // Set only once the contents are in, as the read-only row takes the write bits away.
    QVERIFY(QFile::setPermissions(from, QFileDevice::Permissions(permissions)));

    QVERIFY(platform::copyFile(from, dir.filePath("to")));
    // The "user" bits say what this process may do, and root may write anything.
    const int modeBits = 0x7077;
    // For the program row 0x7755 is compared as 0x7055.
    QCOMPARE(int(QFile::permissions(dir.filePath("to"))) & modeBits, permissions & modeBits);
}

void TestFileCopy::refuses_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("destination exists") << "source" << "target/taken";
    QTest::newRow("destination is a dangling link")
        << "source" << "target/dangling";
    QTest::newRow("source missing") << "missing" << "target/new";
    QTest::newRow("source is a directory") << "target" << "target/new";
    QTest::newRow("destination directory missing") << "source" << "nowhere/new";
}

void TestFileCopy::refuses()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("source"), "new contents"));
    // target is not created beforehand, so this relies on writeFile making the parent directory.
    QVERIFY(writeFile(dir.filePath("target/taken"), "old contents"));
    // Points to a name that doesn't exist, so a check that follows the link would call the
    // destination free, and writing through it would create gone; the test looks for that
    // afterwards.
    QVERIFY(QFile::link(dir.filePath("gone"), dir.filePath("target/dangling")));
    const QStringList before = entries(dir.filePath("target"));

    QString error;
    QVERIFY(!platform::copyFile(dir.filePath(from), dir.filePath(to), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(readFile(dir.filePath("target/taken")), QByteArray("old contents"));
    QVERIFY(!QFile::exists(dir.filePath("gone")));
    QCOMPARE(entries(dir.filePath("target")), before);
    QVERIFY(!QFile::exists(dir.filePath("nowhere")));
}

QTEST_GUILESS_MAIN(TestFileCopy)
#include "tst_filecopy.moc"
