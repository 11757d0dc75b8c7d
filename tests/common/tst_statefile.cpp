/*
 * Checks where the update's places lie and how the version and the two flags are kept in
 * version.ini. That file can be reached through the StateFile class or through the statefile
 * functions, which work on plain bytes, and QSettings serves as the yardstick for both. The main
 * test sends a text through parse and recordInstalled, writes the result to disk and reads it back
 * each way. Tests that need a file make their own temporary directory, while placesFollowHome
 * changes HOME for the process and puts it back.
 */
#include "places.h"
#include "statefile.h"

#include <QTemporaryDir>
#include <QtTest>

class TestStateFile : public QObject
{
    Q_OBJECT

private slots:
    void placesFollowHome_data();
    void placesFollowHome();
    void defaultsWithoutFile();
    void keysRoundTrip();
    void bytesReadAndWrittenAsTheClassDoes_data();
    void bytesReadAndWrittenAsTheClassDoes();
    void recordInstalledRefusesEscapedVersion();
};

namespace {

// Writes the bytes as version.ini and opens them with QSettings. The caller owns the returned
// object, and a second call for the same directory replaces the file.
QSettings *settingsOf(const QTemporaryDir &dir, const QByteArray &bytes)
{
    const QString path = dir.filePath("version.ini");
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    // Closing flushes the bytes to disk, which must happen before QSettings reads the path.
    file.close();
    return new QSettings(path, QSettings::IniFormat);
}

// Collects what recordInstalled has to leave alone. allKeys() gives a key in a group with its
// prefix, so "proxy/version" is kept here while the top-level "version" is skipped.
QVariantMap otherKeys(QSettings &settings)
{
    QVariantMap values;
    for (const QString &key : settings.allKeys()) {
        if (key != "version" && key != "download" && key != "update")
            values.insert(key, settings.value(key));
    }
    return values;
}

} // namespace

void TestStateFile::placesFollowHome_data()
{
    QTest::addColumn<QString>("home");
    QTest::newRow("plain") << QStringLiteral("/home/alice");
    QTest::newRow("blanks and non-ASCII") << QStringLiteral("/home/Zoë Li/钱包 user");
}

void TestStateFile::placesFollowHome()
{
    QFETCH(QString, home);
    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", home.toUtf8());
    QCOMPARE(places::stagingDir(), home + "/AppData/Roaming/ZEVUpdate");
    qputenv("HOME", saved);
    QCOMPARE(places::stateFilePath("/opt/wallet dir"), QStringLiteral("/opt/wallet dir/version.ini"));
    // One place per wallet directory, whatever its path holds.
    QCOMPARE(places::toolPlaceName("/opt/wallet dir"), places::toolPlaceName("/opt/wallet dir"));
    // The two paths differ only after the blank, so a name made from the part before it would
    // clash.
    QVERIFY(places::toolPlaceName("/opt/wallet dir") != places::toolPlaceName("/opt/wallet"));
    QCOMPARE(places::toolPlaceName("/opt/wallet dir").size(), 32);
}

void TestStateFile::defaultsWithoutFile()
{
    QTemporaryDir dir;
    const StateFile state(dir.filePath("version.ini"));
    QCOMPARE(state.version(), QStringLiteral("0"));
    QCOMPARE(state.downloadFlag(), false);
    QCOMPARE(state.updateFlag(), false);
    QVERIFY(!QFile::exists(dir.filePath("version.ini"))); // reading creates nothing
}

// Every call works on a temporary StateFile that is gone at the end of the statement, so a value
// must outlive its object and each setter must keep what the earlier ones stored.
void TestStateFile::keysRoundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("version.ini");
    StateFile(path).setVersion("17");
    StateFile(path).setDownloadFlag(true);
    StateFile(path).setUpdateFlag(true);
    QCOMPARE(StateFile(path).version(), QStringLiteral("17"));
    QCOMPARE(StateFile(path).downloadFlag(), true);
    QCOMPARE(StateFile(path).updateFlag(), true);

    // Top-level keys, booleans as true/false: the format both programs share.
    const QByteArray text = [&] {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    QVERIFY2(text.contains("[General]"), text);
    QVERIFY2(text.contains("version=17"), text);
    QVERIFY2(text.contains("download=true"), text);
    QVERIFY2(text.contains("update=true"), text);
}

void TestStateFile::bytesReadAndWrittenAsTheClassDoes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // settingsOf still creates the file, so QSettings sees an empty one and parse an empty array;
    // both must fall back to "0" and false.
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("as the updater writes it")
        << QByteArray("[General]\ndownload=true\nupdate=true\nversion=3\n");
    // The keys in [proxy] share names with the top-level ones. The version must read 3, not 9, and
    // update stays false because it is set only inside the group.
    QTest::newRow("other keys and groups")
        << QByteArray("[General]\nversion=3\nchannel=beta\ndownload=true\n\n[proxy]\nversion=9\n"
                      "update=true\nhost=\"a, b\"\n");
    QTest::newRow("keys before any section")
        << QByteArray("version=5\nupdate=true\nlanguage=de\n[other]\nx=1\n");
    QTest::newRow("CR LF, comments, blanks")
        << QByteArray("; written by hand\r\n[General]\r\n  version = 8 \r\ndownload = TRUE\r\n");
    // The file's text is version="1\"2", a quoted value with an escaped quote inside, which has to
    // be read as 1"2.
    QTest::newRow("quoted values, flags as digits")
        << QByteArray("[General]\nversion=\"1\\\"2\"\nupdate=1\ndownload=0\n");
    QTest::newRow("section of its own only") << QByteArray("[other]\nversion=4\n");
}

// The install tool works on the bytes, the updater through the settings
// library: each must see what the other wrote.
void TestStateFile::bytesReadAndWrittenAsTheClassDoes()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    QScopedPointer<QSettings> before(settingsOf(dir, bytes));
    const statefile::Recorded parsed = statefile::parse(bytes);
    QCOMPARE(parsed.version, before->value("version", "0").toString());
    QCOMPARE(parsed.download, before->value("download", false).toBool());
    QCOMPARE(parsed.update, before->value("update", false).toBool());
    const QVariantMap kept = otherKeys(*before);
    // Qt shares one file's contents among the settings objects open on it, so this one has to go
    // before the same path is written anew.
    before.reset();

    QByteArray written;
    QVERIFY(statefile::recordInstalled(bytes, "12", written));
    QScopedPointer<QSettings> after(settingsOf(dir, written));
    QCOMPARE(after->value("version").toString(), QStringLiteral("12"));
    // The default is true, so a flag that was left out rather than written as false fails here.
    QCOMPARE(after->value("update", true).toBool(), false);
    QCOMPARE(after->value("download", true).toBool(), false);
    QCOMPARE(otherKeys(*after), kept);
    after.reset();
    QCOMPARE(StateFile(dir.filePath("version.ini")).version(), QStringLiteral("12"));
    QCOMPARE(statefile::parse(written).version, QStringLiteral("12"));
}

void TestStateFile::recordInstalledRefusesEscapedVersion()
{
    QByteArray written("unchanged");
    // These would not come back as one plain value: a line break could open a section, an unquoted
    // comma makes QSettings read a list, and quotes are syntax. The empty and the non-ASCII
    // version are refused too.
    for (const QString version : {"", "1\n[x]", "3,4", "\"5\"", "钱"})
        QVERIFY2(!statefile::recordInstalled("[General]\nversion=2\n", version, written),
                 qPrintable(version));
    // A refusal must leave the output as it was, so the caller never holds half a file.
    QCOMPARE(written, QByteArray("unchanged"));
}

QTEST_GUILESS_MAIN(TestStateFile)
#include "tst_statefile.moc"
