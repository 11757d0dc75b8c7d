// The end of a staging run: the update list, the state file, the ready notice.
#include "tovrinupdater.h"
#include "updaterprobe.h"

#include "testbuildwaits.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace testsupport;

// Tests finishStaging, which writes the list of planned files into the staging directory, records
// the result in the wallet's version.ini and shows a tray notice. Both tests create a Run, aim the
// updater at its directories, fill in index and plan through UpdaterProbe, call finishStaging and
// then read the files back from disk. The plan refers to the index's files by position, so the two
// have to be set to match. One test puts obstacles in the way of the list, the other follows a
// successful run through to the notice.
class TestFinishStaging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void updateListReplacesOldOne_data();
    void updateListReplacesOldOne();
    void finishRecordsAndNotifies();

private:
    // Owns a temporary directory holding a wallet and a staging directory. Declare it before the
    // updater, so that the directories outlive the object that points to them.
    struct Run
    {
        QTemporaryDir dir;
        QString wallet() const { return dir.path() + "/wallet"; }
        QString staging() const { return dir.path() + "/staging"; }
        QString listPath() const { return staging() + "/update_file_index.json"; }
        // Creates both directories before setting the paths, so it has to run before a test writes
        // the old list or calls finishStaging.
        void aim(UpdaterProbe &probe) const
        {
            QDir().mkpath(wallet());
            QDir().mkpath(staging());
            probe.walletDir() = wallet();
            probe.stagingDir() = staging();
        }
    };
};

// The updater object here waits as the programs' test builds do.
void TestFinishStaging::initTestCase()
{
    waits::replace(testsupport::testBuildWaits);
}

// A new list replaces an old one whole; one that cannot be written leaves
// the old list as it was and records nothing.
void TestFinishStaging::updateListReplacesOldOne_data()
{
    QTest::addColumn<QString>("obstacle");
    // Empty means no obstacle, and is also the condition for the write to succeed.
    QTest::newRow("over an old list") << "";
    QTest::newRow("immutable staging directory") << "immutable";
    QTest::newRow("a directory where the list goes") << "directory";
    QTest::newRow("no staging directory") << "missing";
}

void TestFinishStaging::updateListReplacesOldOne()
{
    QFETCH(QString, obstacle);
    Run run;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    run.aim(probe);
    // The old list has 51 entries against three in the new one. If the new text were written over
    // it without truncation, old bytes would remain at the end and the JSON would no longer parse.
    QByteArray old = R"({"file_list":[)";
    for (int i = 0; i < 50; ++i)
        old += R"({"file_name":"old)" + QByteArray::number(i) + R"(.dll","hash":"","version":""},)";
    old += R"({"file_name":"last.dll"}],"version":"11"})";
    QVERIFY(writeFile(run.listPath(), old));
    // The flag stops entries from being created, renamed or removed in the directory, even by
    // root, but the old list's own contents could still be overwritten. That is why the test later
    // compares them byte for byte.
    if (obstacle == "immutable" && QProcess::execute("chattr", {"+i", run.staging()}) != 0)
        QSKIP("needs a directory that can be made immutable (root, a file system with chattr)");
    // The directory gets a child, so it cannot simply be removed as an empty one to make room for
    // the list.
    if (obstacle == "directory")
        QVERIFY(QFile::remove(run.listPath()) && QDir().mkpath(run.listPath() + "/x"));
    if (obstacle == "missing")
        QVERIFY(QDir(run.staging()).removeRecursively());

    const UpdateFileEntry a{QString::fromUtf8("语言/中文.qm"), "",
                            "0123456789abcdef0123456789abcdef"};
    const UpdateFileEntry b{"ZEVCOINWallet.exe", "1.0.10.0", "fedcba9876543210fedcba9876543210"};
    probe.fileIndex().fileList = {a, b};
    // Entry 0 is planned twice: the written list must follow the plan's order and repeats (0, 1,
    // 0), giving three items from an index of two.
    probe.plan().files = {{0, false}, {1, false}, {0, false}};
    probe.fileIndex().version = "12";
    if (!obstacle.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^list fail "));
    const bool written = updater.finishStaging();
    // Lifted before the first check, because a failing check returns at once and the temporary
    // directory could then not be removed.
    if (obstacle == "immutable")
        QProcess::execute("chattr", {"-i", run.staging()});
    QCOMPARE(written, obstacle.isEmpty());
    QSettings state(run.wallet() + "/version.ini", QSettings::IniFormat);
    if (!written) {
        QVERIFY(!state.contains("version") && !state.contains("download"));
        // Only this obstacle leaves an old list to compare; the other two removed it during setup.
        if (obstacle == "immutable")
            QCOMPARE(readFile(run.listPath()), old);
        QVERIFY(updater.findChildren<QSystemTrayIcon *>().isEmpty());
        return;
    }

    const QByteArray bytes = readFile(run.listPath());
    QJsonParseError error{};
    const QJsonObject top = QJsonDocument::fromJson(bytes, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Checked in the raw bytes, since a parsed QJsonObject does not keep the order of the keys in
    // the file.
    QVERIFY(bytes.indexOf("\"file_list\"") < bytes.indexOf("\"version\": \"12\""));
    QCOMPARE(top.value("version").toString(), QStringLiteral("12"));
    const QJsonArray list = top.value("file_list").toArray();
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.at(0).toObject().value("file_name").toString(), a.fileName);
    QCOMPARE(list.at(1).toObject().value("version").toString(), b.version);
    QCOMPARE(list.at(1).toObject().value("hash").toString(), b.hash);
    QCOMPARE(list.at(2).toObject().value("file_name").toString(), a.fileName);
    QCOMPARE(state.value("version").toString(), QStringLiteral("12"));
}

// List, then "version", then "download", then the notice, which keeps the
// run alive for its pause with its icon up.
void TestFinishStaging::finishRecordsAndNotifies()
{
    Run run;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    run.aim(probe);
    QVERIFY(writeFile(run.dir.path() + "/wallet.ini", "[settings]\nlanguage=ENGLISH\n"));
    updater.setWalletConfigPath(run.dir.path() + "/wallet.ini");
    probe.fileIndex().fileList = {{"a.dll", "", "0123456789abcdef0123456789abcdef"}};
    probe.plan().files = {{0, false}};
    probe.fileIndex().version = "12";

    QElapsedTimer elapsed;
    elapsed.start();
    updater.finishStaging();
    // The pause happens inside finishStaging itself, so the time measured around the call must be
    // at least the pause set in initTestCase().
    QVERIFY2(elapsed.elapsed() >= waits::current().noticePauseMs,
             "the notice returned before its pause was over");

    QVERIFY(QFile::exists(run.listPath()));
    QSettings state(run.wallet() + "/version.ini", QSettings::IniFormat);
    QCOMPARE(state.value("version").toString(), QStringLiteral("12"));
    QCOMPARE(state.value("download").toBool(), true);
    QVERIFY(!state.contains("update"));
    // The icon is found as a child of the updater, so it lives as long as the updater does and
    // must still be showing after the call returns.
    const QList<QSystemTrayIcon *> icons = updater.findChildren<QSystemTrayIcon *>();
    QCOMPARE(icons.size(), 1);
    QVERIFY(icons.first()->isVisible());
}

// Needs the full application object rather than the guiless one, because QSystemTrayIcon belongs
// to Qt Widgets.
QTEST_MAIN(TestFinishStaging)
#include "tst_finishstaging.moc"
