// Replacement mode as a real process: the updater in the wallet directory is
// replaced by the staged one and restarted with "update" and the
// configuration path, or left alone.
#include "toolfixture.h"

#include <QtTest>

using namespace testsupport;
using namespace toolfixture;

// Runs the tool against a fresh sandbox for each data row and judges it by the files left behind,
// its exit code and the programs it started. Recorder programs take the place of the installed and
// the staged updater, and each writes its arguments to a record of its own, which shows which one
// was started. One test passes the word "update" and varies the state file and the updaters
// present; the other passes different words and expects no effect at all. A record may appear only
// after the tool has exited, so expected starts are polled for and unwanted ones are checked after
// a pause.
class TestSelfReplace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void replacement_data();
    void replacement();
    void otherModeWordsTouchNothing_data();
    void otherModeWordsTouchNothing();
};

void TestSelfReplace::initTestCase()
{
    // A failed isolation is only logged; the tests still run.
    if (!isolateResultChannel())
        qInfo("sharing the result channel with the rest of the machine");
}

namespace {

// Stand-ins for the old and the new updater: each records its own starts.
struct Updaters
{
    // Held by reference, so the ToolSandbox must outlive this object.
    ToolSandbox &tool;
    QString installed() const { return tool.sandbox.walletDir() + "/ZEVUpdate.exe"; }
    QString staged() const { return tool.sandbox.stagingDir() + "/ZEVUpdate.exe"; }
    QString saved() const { return tool.sandbox.backupDir() + "/ZEVUpdate.exe"; }
    QString oldRecord() const { return tool.sandbox.path("old-starts.txt"); }
    QString newRecord() const { return tool.sandbox.path("new-starts.txt"); }
    // argv lines of every start, an empty argument as an empty line
    static QStringList starts(const QString &record)
    {
        QStringList lines = QString::fromUtf8(readFile(record)).split('\n');
        // Each argument ends in a newline, so the split leaves one empty piece too many:
        // "path\nupdate\n\n" gives four pieces, and dropping the last keeps the empty
        // configuration path as the third. An empty record splits into a single empty piece and so
        // yields no lines.
        lines.removeLast();
        return lines;
    }
};

} // namespace

void TestSelfReplace::replacement_data()
{
    QTest::addColumn<QByteArray>("stateFile"); // empty: none
    QTest::addColumn<bool>("hasStaged");
    QTest::addColumn<bool>("hasInstalled");
    QTest::addColumn<QString>("savedBefore"); // "file", "blocking directory" or empty
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("runs");
    // 1 in the rows where an updater is started, old or new, and 0 where none is.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("started"); // "old", "new" or empty
    const QByteArray flagSet = "[General]\nversion=3\nupdate=true\n";
    QTest::newRow("no state file") << QByteArray() << true << true << ""
                                   << "/w/cfg.ini" << 1 << 1 << "old";
    QTest::newRow("no update key") << QByteArray("[General]\nversion=3\n") << true << true << ""
                                   << "/w/cfg.ini" << 1 << 1 << "old";
    QTest::newRow("flag false") << QByteArray("[General]\nupdate=false\n") << true << true << ""
                                << "" << 1 << 1 << "old";
    // With the flag set and nothing staged, the installed updater is not restarted either, unlike
    // in the rows without the flag.
    QTest::newRow("flag set, nothing staged") << flagSet << false << true << ""
                                              << "/w/cfg.ini" << 1 << 0 << "";
    QTest::newRow("flag set, staged") << flagSet << true << true << ""
                                      << "/w/wallet cfg.ini" << 1 << 1 << "new";
    QTest::newRow("empty configuration path") << flagSet << true << true << ""
                                              << "" << 1 << 1 << "new";
    QTest::newRow("saved updater from an earlier run") << flagSet << true << true << "file"
                                                       << "/w/cfg.ini" << 1 << 1 << "new";
    QTest::newRow("no installed updater") << flagSet << true << false << ""
                                          << "/w/cfg.ini" << 1 << 1 << "new";
    // The first run leaves both the flag and the staged file in place, so the second one replaces
    // the updater again.
    QTest::newRow("second run, flag still set") << flagSet << true << true << ""
                                                << "/w/cfg.ini" << 2 << 1 << "new";
    QTest::newRow("cannot be moved aside") << flagSet << true << true << "blocking directory"
                                           << "/w/cfg.ini" << 1 << 0 << "";
}

void TestSelfReplace::replacement()
{
    QFETCH(QByteArray, stateFile);
    QFETCH(bool, hasStaged);
    QFETCH(bool, hasInstalled);
    QFETCH(QString, savedBefore);
    QFETCH(QString, config);
    QFETCH(int, runs);
    QFETCH(int, exitCode);
    QFETCH(QString, started);

    ToolSandbox tool;
    QVERIFY(tool.prepare());
    const Updaters updaters{tool};
    if (!stateFile.isEmpty())
        QVERIFY(writeFile(tool.stateFile(), stateFile));
    if (hasInstalled)
        QVERIFY(writeRecorder(updaters.installed(), updaters.oldRecord()));
    if (hasStaged)
        QVERIFY(writeRecorder(updaters.staged(), updaters.newRecord()));
    if (savedBefore == "file")
        QVERIFY(writeFile(updaters.saved(), "an updater from an earlier replacement"));
    // A file inside makes the saved path a non-empty directory, which a plain file cannot be
    // renamed over.
    if (savedBefore == "blocking directory")
        QVERIFY(writeFile(updaters.saved() + "/inside", "x"));
    // Taken before the first run, because the tool moves these files and the later checks need the
    // original contents.
    const QByteArray oldBytes = readFile(updaters.installed());
    const QByteArray newBytes = readFile(updaters.staged());
    const QByteArray stateBefore = readFile(tool.stateFile());

    RunResult run;
    for (int i = 0; i < runs; ++i) {
        run = tool.run({tool.sandbox.walletDir(), config, "update"});
        QVERIFY(run.finished);
    }
    // With two runs, this and the reports check look at the last one only.
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.reports, QStringList());
    QCOMPARE(readFile(tool.stateFile()), stateBefore); // "update" stays as it was
    QCOMPARE(readFile(updaters.staged()), newBytes);
    QVERIFY(QFileInfo(tool.sandbox.backupDir()).isDir());

    // The order changes on the way: the tool takes the configuration path before the word, the
    // updater gets the word first.
    const QStringList expectedStart{updaters.installed(), "update", config};
    if (started == "new") {
        QCOMPARE(readFile(updaters.installed()), newBytes);
        // After one run the backup holds the old updater, even where an earlier saved file was in
        // the way. A second run moves aside what the first one installed, so the backup then
        // equals the staged file.
        if (hasInstalled)
            QCOMPARE(readFile(updaters.saved()), runs == 1 ? oldBytes : newBytes);
        else
            QCOMPARE(readFile(updaters.saved()), savedBefore.isEmpty() ? QByteArray() : oldBytes);
        // Three lines per start, so two runs must add up to six.
        QVERIFY(waitFor([&] { return Updaters::starts(updaters.newRecord()).size() == 3 * runs; }));
        QCOMPARE(Updaters::starts(updaters.newRecord()).mid(0, 3), expectedStart);
    } else {
        QCOMPARE(readFile(updaters.installed()), oldBytes);
        if (started == "old") {
            QVERIFY(waitFor([&] { return Updaters::starts(updaters.oldRecord()).size() == 3; }));
            QCOMPARE(Updaters::starts(updaters.oldRecord()), expectedStart);
        }
    }
    QTest::qWait(200); // a start that should not happen has had its chance
    if (started != "old")
        QVERIFY(Updaters::starts(updaters.oldRecord()).isEmpty());
    if (started != "new")
        QVERIFY(Updaters::starts(updaters.newRecord()).isEmpty());
}

// The word has to match exactly: a different case or a trailing blank is enough to make it another
// word.
void TestSelfReplace::otherModeWordsTouchNothing_data()
{
    QTest::addColumn<QString>("word");
    QTest::newRow("Update") << "Update";
    QTest::newRow("UPDATE") << "UPDATE";
    QTest::newRow("empty") << "";
    QTest::newRow("trailing blank") << "update ";
    QTest::newRow("install") << "install";
}

// Exit code 0; nothing read, changed or started, not even the backup
// directory made.
void TestSelfReplace::otherModeWordsTouchNothing()
{
    QFETCH(QString, word);
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    const Updaters updaters{tool};
    // Flag, installed updater and staged updater are all in place, as in the row that does
    // replace, so only the word can hold the tool back.
    QVERIFY(writeFile(tool.stateFile(), "[General]\nupdate=true\n"));
    QVERIFY(writeRecorder(updaters.installed(), updaters.oldRecord()));
    QVERIFY(writeRecorder(updaters.staged(), updaters.newRecord()));
    QVERIFY(tool.writeList("7", {"a.dll"}));
    QVERIFY(tool.stage("7", {{"a.dll", "new a"}}));
    // Taken after all the setup, so any difference later comes from the run itself.
    const Tree wallet = snapshot(tool.sandbox.walletDir());
    const Tree home = snapshot(tool.sandbox.home());

    const RunResult run = tool.run({tool.sandbox.walletDir(), "/w/cfg.ini", word});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reports, QStringList());
    QCOMPARE(snapshot(tool.sandbox.walletDir()), wallet);
    QCOMPARE(snapshot(tool.sandbox.home()), home);
    QTest::qWait(200);
    QVERIFY(Updaters::starts(updaters.oldRecord()).isEmpty());
    QVERIFY(Updaters::starts(updaters.newRecord()).isEmpty());
}

QTEST_GUILESS_MAIN(TestSelfReplace)
#include "tst_selfreplace.moc"
