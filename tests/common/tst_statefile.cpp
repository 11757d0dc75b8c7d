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
    void recordInstalledKeepsOtherKeys();
};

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

void TestStateFile::recordInstalledKeepsOtherKeys()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("version.ini");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\nversion=3\ndownload=true\nupdate=true\nchannel=beta\n");
    }
    StateFile(path).recordInstalled("4");
    QCOMPARE(StateFile(path).version(), QStringLiteral("4"));
    QCOMPARE(StateFile(path).downloadFlag(), false);
    QCOMPARE(StateFile(path).updateFlag(), false);
    QCOMPARE(QSettings(path, QSettings::IniFormat).value("channel").toString(), QStringLiteral("beta"));
}

QTEST_GUILESS_MAIN(TestStateFile)
#include "tst_statefile.moc"
