// Apply mode as a real process on a sandboxed user: install, rollback,
// refused lists, the empty list, and a second run kept out.
#include "resultchannel.h"
#include "places.h"
#include "safedir.h"
#include "toolfixture.h"

#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using namespace toolfixture;

class TestApplyMode : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsUpdate();
    void failedCopyRollsBack_data();
    void failedCopyRollsBack();
    void fileInUseKeepsItsSavedCopy();
    void refusedListTouchesNothing_data();
    void refusedListTouchesNothing();
    void emptyListInOwnDirectory();
    void secondRunStaysOut();
    void twoStartedAtOnce();
    void twoWalletsReportApart();
    void walletOnFullFileSystem();
    void journalLeftBehind_data();
    void journalLeftBehind();
};

void TestApplyMode::initTestCase()
{
    if (!isolateResultChannel())
        qInfo("sharing the result channel with the rest of the machine");
}

namespace {

// The tests run an unsigned development build, which says so once per run.
const QByteArray unsignedBuildLine =
    "unsigned development build: installs updates that no vendor key signed\n";

QByteArray diagnosticLine(const QByteArray &words, const QString &path)
{
    return words + " \"" + path.toUtf8() + "\"\n";
}

} // namespace

// Replaced and added files, subdirectories created, other files and state
// keys kept, one "succ", the wallet restarted, both directories gone.
void TestApplyMode::installsUpdate()
{
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    QVERIFY(tool.writeWallet({{"a.dll", "old a"},
                              {"lib/b.dll", "old b"},
                              {"c.exe", "old c"},
                              {"keep.txt", "not listed"}}));
    {
        QSettings state(tool.stateFile(), QSettings::IniFormat);
        state.setValue("version", "3");
        state.setValue("download", true);
        state.setValue("update", true);
        state.setValue("other", "kept");
    }
    const QMap<QString, QByteArray> staged{{"a.dll", "new a"},
                                           {"lib/b.dll", "new b"},
                                           {"c.exe", "new c"},
                                           {"new.dll", "added"},
                                           {"plugins/x/p.dll", "added deep"}};
    QVERIFY(tool.stage("7", staged));
    QVERIFY(tool.writeList("7", {"a.dll", "lib/b.dll", "plugins/x/p.dll", "c.exe", "new.dll"}));
    // Left by an earlier run that failed its backup.
    QVERIFY(writeFile(tool.sandbox.backupDir() + "/a.dll", "stale"));

    const RunResult run = tool.run({tool.sandbox.walletDir(), "/w/wallet cfg.ini"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.reports, QStringList{"succ"});
    for (auto it = staged.begin(); it != staged.end(); ++it)
        QCOMPARE(readFile(tool.sandbox.walletDir() + "/" + it.key()), it.value());
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/keep.txt"), QByteArray("not listed"));
    QSettings state(tool.stateFile(), QSettings::IniFormat);
    QCOMPARE(state.value("version").toString(), QStringLiteral("7"));
    QCOMPARE(state.value("download").toString(), QStringLiteral("false"));
    QCOMPARE(state.value("update").toString(), QStringLiteral("false"));
    QCOMPARE(state.value("other").toString(), QStringLiteral("kept"));
    QVERIFY(!QFileInfo::exists(tool.sandbox.stagingDir()));
    QVERIFY(!QFileInfo::exists(tool.sandbox.backupDir()));
    QVERIFY(waitFor([&] { return tool.walletStarts().size() >= 2; }));
    QCOMPARE(tool.walletStarts(), QStringList({tool.walletProgram(), tool.walletProgram()}));

    // Its log (as root, in its own place): every line after its UTC time, the
    // first naming the wallet it serves and who asked, then what it installed.
    QVERIFY(!run.toolLog.isEmpty());
    static const QRegularExpression stamped(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)"));
    QStringList texts;
    for (const QString &line : QString::fromUtf8(run.toolLog).split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = stamped.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        texts << m.captured(1);
    }
    const QString wallet = QFileInfo(tool.sandbox.walletDir()).canonicalFilePath();
    QCOMPARE(texts.first(), QString(R"(ZEVUpTool "1.0.5.0" for the wallet in "%1" asked by account %2)")
                                .arg(wallet)
                                .arg(::getuid()));
    const QString into = QString(R"(installed release "7" into "%1" files 5)").arg(tool.sandbox.walletDir());
    QVERIFY2(texts.contains(into), qPrintable(texts.join('\n')));
    for (auto it = staged.begin(); it != staged.end(); ++it)
        QVERIFY2(texts.contains(QString(R"(installed "%1" "%2")").arg(it.key(), md5Hex(it.value()))),
                 qPrintable(it.key()));
}

void TestApplyMode::failedCopyRollsBack_data()
{
    QTest::addColumn<bool>("directoryInTheWay");
    QTest::addColumn<QStringList>("list");
    const QStringList five{"a.dll", "n/new.dll", "c.dll", "d.dll", "sub/e.dll"};
    QTest::newRow("staged file missing") << false << five;
    QTest::newRow("directory at the staged path") << true << five;
    // A second visit of a.dll in the rollback would remove the restored original.
    QTest::newRow("a file named twice")
        << false << QStringList{"a.dll", "n/new.dll", "a.dll", "c.dll", "d.dll", "sub/e.dll"};
}

// The third of five copies fails: the two before it (one of them added) are
// undone, and every file is back to its original bytes.
void TestApplyMode::failedCopyRollsBack()
{
    QFETCH(bool, directoryInTheWay);
    QFETCH(QStringList, list);
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    QVERIFY(tool.writeWallet(
        {{"a.dll", "old a"}, {"c.dll", "old c"}, {"d.dll", "old d"}, {"sub/e.dll", "old e"}}));
    QVERIFY(writeFile(tool.stateFile(), "[General]\nversion=3\ndownload=true\n"));
    QVERIFY(tool.stage(
        "7",
        {{"a.dll", "new a"}, {"n/new.dll", "added"}, {"d.dll", "new d"}, {"sub/e.dll", "new e"}}));
    if (directoryInTheWay)
        QVERIFY(QDir().mkpath(tool.stagedPath("7", "c.dll") + "/inside"));
    QVERIFY(tool.writeList("7", list));
    Tree wallet = snapshot(tool.sandbox.walletDir());
    const Tree staging = snapshot(tool.sandbox.stagingDir());

    const RunResult run = tool.run({tool.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reports, QStringList{"fail"});
    wallet.insert("n", "<dir>"); // made for the added file, left behind empty
    QCOMPARE(snapshot(tool.sandbox.walletDir()), wallet);
    QCOMPARE(snapshot(tool.sandbox.stagingDir()), staging);
    QVERIFY(!QFileInfo::exists(tool.sandbox.backupDir()));
    QVERIFY(tool.walletStarts().isEmpty());

    const QString installed = tool.sandbox.walletDir() + "/c.dll";
    QVERIFY2(run.diagnostics.contains(diagnosticLine("copy fail dst", installed) +
                                      diagnosticLine("src", tool.stagedPath("7", "c.dll")) +
                                      diagnosticLine("cur path", tool.sandbox.path()) + "\""),
             run.diagnostics.constData());
    QCOMPARE(run.diagnostics.count(unsignedBuildLine), 1);
}

// A file that cannot be put back during the rollback (on Windows, the wallet
// still has it open) keeps the new bytes; its saved copy is then the only
// original left and must stay until a later run can put it back. The tracer
// makes the rollback's rename over b.dll fail: renames into the wallet
// directory are the copy pass's a.dll and b.dll, then the rollback's.
void TestApplyMode::fileInUseKeepsItsSavedCopy()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed (scripts/deps.sh installs it)");
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    QVERIFY(tool.writeWallet({{"a.dll", "old a"}, {"b.dll", "old b"}, {"c.dll", "old c"}}));
    QVERIFY(tool.stage("7", {{"a.dll", "new a"}, {"b.dll", "new b"}}));
    QVERIFY(tool.writeList("7", {"a.dll", "b.dll", "c.dll"}));

    const QString inUse = tool.sandbox.walletDir() + "/b.dll";
    const RunResult run = tool.runVia(
        {strace, "-qq", "-o", "/dev/null", "-P", tool.sandbox.walletDir(), "-e",
         "trace=rename,renameat,renameat2", "-e", "inject=rename,renameat,renameat2:error=EBUSY:when=4"},
        {tool.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reports, QStringList{"fail"});
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/a.dll"), QByteArray("old a"));
    QCOMPARE(readFile(inUse), QByteArray("new b"));
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/c.dll"), QByteArray("old c"));
    QCOMPARE(readFile(tool.sandbox.backupDir() + "/b.dll"), QByteArray("old b"));

    // Once the file is free again, the next run puts the original back first.
    const RunResult next = tool.run({tool.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(next.finished);
    QCOMPARE(next.reports, QStringList{"fail"});
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/a.dll"), QByteArray("old a"));
    QCOMPARE(readFile(inUse), QByteArray("old b"));
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/c.dll"), QByteArray("old c"));
    QVERIFY(!QFileInfo::exists(tool.sandbox.backupDir()));
}

void TestApplyMode::refusedListTouchesNothing_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("diagnostic");
    const auto listOf = [](const QByteArray &name, const QByteArray &version = "7") {
        return "{\"file_list\":[{\"file_name\":\"a.dll\"},{\"file_name\":\"" + name +
               "\"}],\"version\":\"" + version + "\"}";
    };
    QTest::newRow("missing") << QByteArray() << QByteArray("open fail");
    QTest::newRow("empty file") << QByteArray("") << QByteArray("QJson fail");
    QTest::newRow("truncated") << listOf("b.dll").left(30) << QByteArray("QJson fail");
    QTest::newRow("dot-dot") << listOf("../outside.dll") << QByteArray();
    QTest::newRow("dot-dot inside") << listOf("lib/../../outside.dll") << QByteArray();
    QTest::newRow("backslash dot-dot") << listOf("lib\\\\..\\\\..\\\\outside.dll") << QByteArray();
    QTest::newRow("absolute") << listOf("/tmp/outside.dll") << QByteArray();
    QTest::newRow("drive") << listOf("C:outside.dll") << QByteArray();
    QTest::newRow("version with separator") << listOf("b.dll", "7/x") << QByteArray();
    QTest::newRow("version dot-dot") << listOf("b.dll", "..") << QByteArray();
}

// No backup directory, no change, no wallet start; "fail" reported, the reason logged.
void TestApplyMode::refusedListTouchesNothing()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, diagnostic);
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    QVERIFY(tool.writeWallet({{"a.dll", "old a"}, {"b.dll", "old b"}}));
    QVERIFY(tool.stage("7", {{"a.dll", "new a"}, {"b.dll", "new b"}, {"x/b.dll", "new b"}}));
    QVERIFY(QDir().mkpath(tool.sandbox.stagingDir()));
    if (QTest::currentDataTag() != QByteArray("missing"))
        QVERIFY(writeFile(tool.listFile(), list));
    const Tree wallet = snapshot(tool.sandbox.walletDir());
    const Tree home = snapshot(tool.sandbox.home());

    const RunResult run = tool.run({tool.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reports, QStringList{"fail"});
    QVERIFY2(run.diagnostics.contains("install failed: the update list could not be read"),
             run.diagnostics.constData());
    QCOMPARE(snapshot(tool.sandbox.walletDir()), wallet);
    QCOMPARE(snapshot(tool.sandbox.home()), home);
    QVERIFY(!QFileInfo::exists("/tmp/outside.dll"));
    QVERIFY(!QFileInfo::exists(tool.sandbox.path("outside.dll")));
    QVERIFY(tool.walletStarts().isEmpty());
    // First after the one line that says the build is unsigned.
    QVERIFY2(QByteArray(run.diagnostics).replace(unsignedBuildLine, "").startsWith(diagnostic),
             run.diagnostics.constData());
}

// No arguments: the tool's own directory is the wallet directory. An empty
// list is a successful install.
void TestApplyMode::emptyListInOwnDirectory()
{
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    QVERIFY(writeFile(tool.listFile(), "{\"file_list\":[],\"version\":\"9\"}"));

    const RunResult run = tool.run({});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.reports, QStringList{"succ"});
    QCOMPARE(QSettings(tool.stateFile(), QSettings::IniFormat).value("version").toString(),
             QStringLiteral("9"));
    QVERIFY(!QFileInfo::exists(tool.sandbox.stagingDir()));
    QVERIFY(!QFileInfo::exists(tool.sandbox.backupDir()));
    QVERIFY(waitFor([&] { return tool.walletStarts().size() >= 2; }));
    QCOMPARE(tool.walletStarts(), QStringList({tool.walletProgram(), tool.walletProgram()}));

}

// While another apply run holds the guard, a second one ends at once with
// exit code 0 and touches nothing.
void TestApplyMode::secondRunStaysOut()
{
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    QVERIFY(tool.writeWallet({{"a.dll", "old a"}}));
    QVERIFY(tool.stage("7", {{"a.dll", "new a"}}));
    QVERIFY(tool.writeList("7", {"a.dll"}));
    const Tree wallet = snapshot(tool.sandbox.walletDir());
    const Tree home = snapshot(tool.sandbox.home());

    // The guard is a lock on the tool's own place for this wallet.
    platform::SafeDir base, place;
    platform::NewEntryRights closed;
    closed.directoryMode = 0700;
    QVERIFY(platform::SafeDir::openPrivateBase(base).ok());
    QVERIFY(base.openDir(places::toolPlaceName(QFileInfo(tool.sandbox.walletDir()).canonicalFilePath()),
                         true, closed, place)
                .ok());
    bool held = false;
    QVERIFY(place.tryLock(held).ok());
    QVERIFY(held);

    const RunResult run = tool.run({tool.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reports, QStringList());
    QCOMPARE(snapshot(tool.sandbox.walletDir()), wallet);
    QCOMPARE(snapshot(tool.sandbox.home()), home);
    QVERIFY(tool.walletStarts().isEmpty());
}

// Two wallets of one account installed at the same time: each report
// reaches the channel of its own wallet only, the one that failed as much as
// the one that succeeded.
void TestApplyMode::twoWalletsReportApart()
{
    ToolSandbox good, bad;
    for (ToolSandbox *tool : {&good, &bad}) {
        QVERIFY(tool->prepare());
        QVERIFY(tool->writeWallet({{"a.dll", "old a"}}));
        QVERIFY(tool->stage("7", {{"a.dll", "new a"}}));
    }
    QVERIFY(good.writeList("7", {"a.dll"}));
    QVERIFY(bad.writeList("7", {"a.dll", "missing.dll"}));
    RunResult goodRun, badRun;
    std::thread other([&] { badRun = bad.run({bad.sandbox.walletDir(), "/w/cfg.ini"}); });
    goodRun = good.run({good.sandbox.walletDir(), "/w/cfg.ini"});
    other.join();
    QVERIFY(goodRun.finished && badRun.finished);
    QCOMPARE(goodRun.exitCode, 1);
    QCOMPARE(badRun.exitCode, 0);
    QCOMPARE(goodRun.reports, QStringList{"succ"});
    QCOMPARE(badRun.reports, QStringList{"fail"});
    QCOMPARE(readFile(good.sandbox.walletDir() + "/a.dll"), QByteArray("new a"));
    QCOMPARE(readFile(bad.sandbox.walletDir() + "/a.dll"), QByteArray("old a"));
}

// Both are started together on the same update: one installs it, the other
// ends with exit code 0 while the first still works, and one "succ" is seen.
void TestApplyMode::twoStartedAtOnce()
{
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    QVERIFY(tool.writeWallet({{"a.dll", "old a"}, {"lib/b.dll", "old b"}}));
    QVERIFY(tool.stage("7", {{"a.dll", "new a"}, {"lib/b.dll", "new b"}}));
    QVERIFY(tool.writeList("7", {"a.dll", "lib/b.dll"}));

    // The shipped hold: a loaded machine may take longer to start the second
    // run than the test build's short hold lasts.
    QProcessEnvironment environment = tool.sandbox.environment();
    environment.insert("ZEV_TEST_WAITS", "resultHoldMs=7000");
    QProcess first, second;
    for (QProcess *process : {&first, &second}) {
        process->setProcessEnvironment(environment);
        process->start(tool.toolProgram, {tool.sandbox.walletDir(), "/w/cfg.ini"});
    }
    QStringList reports;
    QString previous;
    QProcess *stillRunningWhenOtherEnded = nullptr;
    QElapsedTimer timer;
    timer.start();
    while ((first.state() != QProcess::NotRunning || second.state() != QProcess::NotRunning) &&
           timer.elapsed() < 60000) {
        first.waitForFinished(10);
        second.waitForFinished(10);
        if (!stillRunningWhenOtherEnded && first.state() != second.state())
            stillRunningWhenOtherEnded = first.state() == QProcess::NotRunning ? &second : &first;
        const QString text = resultchannel::readInstallResult(
            0, resultchannel::walletPlace(QFileInfo(tool.sandbox.walletDir()).canonicalFilePath()));
        if (!text.isEmpty() && text != previous)
            reports << text;
        previous = text;
    }
    QCOMPARE(first.state(), QProcess::NotRunning);
    QCOMPARE(second.state(), QProcess::NotRunning);
    QVERIFY(stillRunningWhenOtherEnded);
    QProcess *loser = stillRunningWhenOtherEnded == &first ? &second : &first;
    QCOMPARE(stillRunningWhenOtherEnded->exitCode(), 1);
    QCOMPARE(loser->exitCode(), 0);
    QCOMPARE(loser->exitStatus(), QProcess::NormalExit);
    QCOMPARE(reports, QStringList{"succ"});
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/a.dll"), QByteArray("new a"));
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/lib/b.dll"), QByteArray("new b"));
    QVERIFY(!QFileInfo::exists(tool.sandbox.backupDir()));
    QVERIFY(waitFor([&] { return tool.walletStarts().size() >= 2; }));
    QCOMPARE(tool.walletStarts().size(), 2);
}

namespace {

// A small file system of its own, mounted for the length of a test.
struct TmpfsMount
{
    QString path;
    bool mounted = false;
    TmpfsMount(const QString &where, const QByteArray &size) : path(where)
    {
        mounted = ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0,
                          ("size=" + size + ",mode=0755").constData()) == 0;
    }
    ~TmpfsMount()
    {
        if (mounted)
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
    }
};

} // namespace

// The new files do not fit: the copy fails for want of space, and the
// rollback (moving the saved copies across file systems) restores them all.
void TestApplyMode::walletOnFullFileSystem()
{
    if (::geteuid() != 0)
        QSKIP("needs root: mounts a small tmpfs as the wallet directory");
    ToolSandbox tool;
    // Room for the tool itself (it installs only into its own directory),
    // the originals and a little more.
    const qint64 toolSize = QFileInfo(programDir() + "/ZEVUpTool.exe").size();
    const TmpfsMount mount(tool.sandbox.walletDir(), QByteArray::number(toolSize / 1024 + 512) + "k");
    if (!mount.mounted)
        QSKIP("cannot mount a tmpfs here");
    QVERIFY(tool.prepare());
    const QByteArray hundred(100 * 1024, 'o');
    const QMap<QString, QByteArray> originals{{"a.dll", hundred + "a"},
                                              {"lib/b.dll", hundred + "b"},
                                              {"c.dll", hundred + "c"},
                                              {"d.dll", hundred + "d"}};
    QVERIFY(tool.writeWallet(originals));
    const QByteArray twoHundred(200 * 1024, 'n');
    QVERIFY(tool.stage("7", {{"a.dll", twoHundred},
                             {"lib/b.dll", twoHundred},
                             {"c.dll", twoHundred},
                             {"d.dll", twoHundred}}));
    QVERIFY(tool.writeList("7", originals.keys()));
    const Tree wallet = snapshot(tool.sandbox.walletDir());

    const RunResult run = tool.run({tool.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.reports, QStringList{"fail"});
    // Found short before a byte is written, from the sizes.
    QVERIFY2(run.diagnostics.contains("copy fail no room"), run.diagnostics.constData());
    QCOMPARE(snapshot(tool.sandbox.walletDir()), wallet);
    QVERIFY(!QFileInfo::exists(tool.sandbox.backupDir()));
    QVERIFY(tool.walletStarts().isEmpty());
}

void TestApplyMode::journalLeftBehind_data()
{
    QTest::addColumn<QString>("kind");       // "journal" or "journal.done"
    QTest::addColumn<bool>("ownWallet");     // it names this wallet directory
    QTest::addColumn<QByteArray>("aAfter");  // a.dll after the next run
    QTest::addColumn<bool>("addedRemains");  // n.dll, which the update added
    QTest::addColumn<bool>("journalRemains");
    // A run cut short between its copies and its end: the originals go back.
    QTest::newRow("interrupted install") << "journal" << true << QByteArray("old a") << false << false;
    // A finished install whose clean-up was cut short is never undone.
    QTest::newRow("finished install, clean-up cut short")
        << "journal.done" << true << QByteArray("new a") << true << false;
    // Names are replayed onto the wallet directory they were taken from only.
    QTest::newRow("journal of another wallet directory")
        << "journal" << false << QByteArray("new a") << true << true;
}

// What an earlier run left in the tool's own place, found by the next run
// (which has no update list of its own).
void TestApplyMode::journalLeftBehind()
{
    QFETCH(QString, kind);
    QFETCH(bool, ownWallet);
    QFETCH(QByteArray, aAfter);
    QFETCH(bool, addedRemains);
    QFETCH(bool, journalRemains);
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    QVERIFY(tool.writeWallet({{"a.dll", "new a"}, {"n.dll", "added"}}));
    const QString place = tool.sandbox.backupDir().section('/', 0, -2);
    QVERIFY(writeFile(tool.sandbox.backupDir() + "/a.dll", "old a"));
    ::chmod(QFile::encodeName(place).constData(), 0700);
    const QString wallet = ownWallet ? QFileInfo(tool.sandbox.walletDir()).canonicalFilePath()
                                     : QStringLiteral("/elsewhere/wallet");
    QVERIFY(writeFile(place + "/" + kind,
                      "{\"wallet_dir\":\"" + wallet.toUtf8()
                          + "\",\"files\":[{\"file_name\":\"a.dll\",\"saved\":true},"
                            "{\"file_name\":\"n.dll\",\"saved\":false}]}"));

    const RunResult run = tool.run({tool.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/a.dll"), aAfter);
    QCOMPARE(QFileInfo::exists(tool.sandbox.walletDir() + "/n.dll"), addedRemains);
    QCOMPARE(QFileInfo::exists(place + "/" + kind), journalRemains);
    // A journal never outlives the saved copies it points at.
    QCOMPARE(QFileInfo::exists(tool.sandbox.backupDir() + "/a.dll"), journalRemains);
}

QTEST_GUILESS_MAIN(TestApplyMode)
#include "tst_applymode.moc"
