// Writing out and starting the install tool, and waiting for its result.
#include "elevatedstart.h"
#include "exeresource_p.h"
#include "outcome.h"
#include "places.h"
#include "resultchannel.h"
#include "safedir.h"
#include "testbuildwaits.h"
#include "testsupport.h"
#include "toolfixture.h"
#include "tovrinupdater.h"
#include "updaterprobe.h"

#include <QFileInfo>
#include <QSystemTrayIcon>
#include <QtTest>

#include <thread>
#include <unistd.h>

using namespace testsupport;

class TestHandoff : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parameterText_data();
    void parameterText();
    void writeOutReplacesWhole();
    void writeOutNeverFollowsALink();
    void installModeWritesOutTheBuiltTool();
    void argumentsArriveUnchanged();
    void toolStartedOnlyWhenStaged_data();
    void toolStartedOnlyWhenStaged();
    void waitEndsOnResult_data();
    void waitEndsOnResult();
    void waitPollLimit();
    void toolEndingWithoutReportEndsTheWait();
};

// The updater object here waits as the programs' test builds do.
void TestHandoff::initTestCase()
{
    waits::replace(testsupport::testBuildWaits);
    // The result channel is one per account: tools that other tests run as
    // root meanwhile must not answer our waits.
    if (::geteuid() == 0 && !toolfixture::isolateResultChannel())
        qInfo("no namespaces of our own: the result channel is the account's");
}

void TestHandoff::parameterText_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("text");
    QTest::newRow("apply") << QStringList{"C:/Program Files/ZEV", "C:/Users/a/zev.ini"}
                           << R"("C:/Program Files/ZEV" "C:/Users/a/zev.ini")";
    QTest::newRow("replace") << QStringList{"C:/ZEV", "C:/zev.ini", "update"}
                             << R"("C:/ZEV" "C:/zev.ini" update)";
    QTest::newRow("empty config") << QStringList{"C:/ZEV", ""} << R"("C:/ZEV" "")";
    QTest::newRow("quote in path") << QStringList{R"(C:/a "b")", "c"} << R"("C:/a \"b\"" c)";
    QTest::newRow("trailing backslash") << QStringList{"C:\\ZEV\\", "x y"} << R"("C:\ZEV\\" "x y")";
}

void TestHandoff::parameterText()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, text);
    QCOMPARE(platform::windowsParameterText(arguments), text);
}

void TestHandoff::writeOutReplacesWhole()
{
    static const QByteArray tool = QByteArray("\x7f"
                                              "ELF embedded tool ") +
                                   QByteArray(5000, 'x');
    zev::native::registerExeResource(104, reinterpret_cast<const unsigned char *>(tool.constData()),
                                     size_t(tool.size()));
    QTemporaryDir dir;
    const QString target = dir.filePath("ZEVUpTool.exe");
    QVERIFY(writeFile(target, QByteArray(20000, 'o'))); // an older, larger tool
    TovrinUpdater updater;
    updater.writeExeResource(104, target);
    QCOMPARE(readFile(target), tool);
    QVERIFY(QFileInfo(target).isExecutable());

    updater.writeExeResource(105, dir.filePath("missing.exe")); // no such resource: nothing written
    QVERIFY(!QFile::exists(dir.filePath("missing.exe")));
}

// A link planted where the tool goes is replaced, not written through.
void TestHandoff::writeOutNeverFollowsALink()
{
    static const QByteArray tool = QByteArray("\x7f"
                                              "ELF linked tool");
    zev::native::registerExeResource(104, reinterpret_cast<const unsigned char *>(tool.constData()),
                                     size_t(tool.size()));
    QTemporaryDir dir;
    const QString victim = dir.filePath("victim");
    QVERIFY(writeFile(victim, "not the tool's"));
    const QString target = dir.filePath("ZEVUpTool.exe");
    QVERIFY(QFile::link(victim, target));
    TovrinUpdater updater;
    updater.writeExeResource(104, target);
    QCOMPARE(readFile(victim), QByteArray("not the tool's"));
    QVERIFY(!QFileInfo(target).isSymLink());
    QCOMPARE(readFile(target), tool);
    QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    left.sort();
    QCOMPARE(left, (QStringList{"ZEVUpTool.exe", "victim"}));
}

// The real updater carries the real tool: "install" writes it out byte for byte.
void TestHandoff::installModeWritesOutTheBuiltTool()
{
    Sandbox sandbox;
    QVERIFY(sandbox.installProgram("ZEVUpdate.exe"));
    const QString written = sandbox.walletDir() + "/ZEVUpTool.exe";
    QVERIFY(writeFile(written, "old tool"));
    QProcess updater;
    updater.setProcessEnvironment(sandbox.environment());
    updater.start(sandbox.walletDir() + "/ZEVUpdate.exe", {"install"});
    const QByteArray built = readFile(programDir() + "/ZEVUpTool.exe");
    QVERIFY(!built.isEmpty());
    QVERIFY(waitFor([&] { return readFile(written) == built; }));
    QVERIFY(QFileInfo(written).isExecutable());
    updater.kill();
    updater.waitForFinished();
}

// Blanks, quotes and "$" in the wallet directory and the configuration path
// reach the tool as one argument each; nothing passes through a shell.
void TestHandoff::argumentsArriveUnchanged()
{
    if (::geteuid() != 0)
        QSKIP("starts the tool without elevation only as root");
    Sandbox sandbox;
    const QString walletDir = sandbox.path(R"(wal let "q" $HOME 'x')");
    QVERIFY(QDir().mkpath(walletDir));
    QVERIFY(copyExecutable(programDir() + "/ZEVUpdate.exe", walletDir + "/ZEVUpdate.exe"));
    const QString record = sandbox.path("starts.txt");
    QVERIFY(writeRecorder(walletDir + "/ZEVUpTool.exe", record));
    QVERIFY(writeFile(sandbox.stagingDir() + "/update_file_index.json", "{}"));
    const QString config = R"(/tmp/my "wallet" $(id) ; cfg.ini)";
    QProcess updater;
    updater.setProcessEnvironment(sandbox.environment());
    updater.start(walletDir + "/ZEVUpdate.exe", {"bogus", config});
    QVERIFY(updater.waitForFinished());
    QVERIFY(waitFor([&] { return readFile(record).count('\n') >= 3; }));
    const QStringList lines = QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines, (QStringList{walletDir + "/ZEVUpTool.exe", walletDir, config}));
}

void TestHandoff::toolStartedOnlyWhenStaged_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("staged");
    QTest::addColumn<bool>("sigchldIgnored");
    QTest::addColumn<bool>("started");
    QTest::addColumn<int>("outcome");
    QTest::newRow("download, nothing staged")
        << "download" << false << false << false << int(Outcome::ServerFailure);
    QTest::newRow("update, nothing staged")
        << "update" << false << false << false << int(Outcome::ServerFailure);
    QTest::newRow("install, nothing staged")
        << "install" << false << false << false << int(Outcome::NothingToInstall);
    QTest::newRow("download, staged")
        << "download" << true << false << true << int(Outcome::ServerFailure);
    QTest::newRow("other mode, staged")
        << "bogus" << true << false << true << int(Outcome::NothingToDo);
    QTest::newRow("staged, SIGCHLD ignored")
        << "download" << true << true << true << int(Outcome::ServerFailure);
}

// Every mode but "install" first starts the tool in apply mode, which only
// acts on a staged update list: with none, no tool (and no elevation prompt).
// An updater that inherits SIGCHLD ignored still hands the start over and ends.
void TestHandoff::toolStartedOnlyWhenStaged()
{
    QFETCH(QString, mode);
    QFETCH(bool, staged);
    QFETCH(bool, sigchldIgnored);
    QFETCH(bool, started);
    QFETCH(int, outcome);
    if (staged && ::geteuid() != 0)
        QSKIP("starts the tool without elevation only as root");
    Sandbox sandbox;
    QVERIFY(sandbox.installProgram("ZEVUpdate.exe"));
    const QString record = sandbox.path("tool-starts.txt");
    QVERIFY(writeRecorder(sandbox.walletDir() + "/ZEVUpTool.exe", record));
    if (staged)
        QVERIFY(writeFile(sandbox.stagingDir() + "/update_file_index.json", "{}"));

    QProcess updater;
    updater.setProcessEnvironment(sandbox.environment()); // its server refuses at once
    const QString program = sandbox.walletDir() + "/ZEVUpdate.exe";
    if (sigchldIgnored)
        updater.start("perl", {"-e", R"($SIG{CHLD} = "IGNORE"; exec @ARGV or die)", program, mode});
    else
        updater.start(program, {mode});
    QVERIFY(updater.waitForFinished(60000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), outcome);
    if (started) {
        QVERIFY(waitFor([&] { return QFile::exists(record); }));
    } else {
        // A start would have come before the run's first request.
        QTest::qWait(1000);
        QVERIFY(!QFile::exists(record));
    }
}

void TestHandoff::waitEndsOnResult_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("noticeLine");
    const QString done = R"(showTrayMessage()  "Hint" "wallet update success, please wait, starting ...")";
    const QString failed = R"(showTrayMessage()  "Hint" "wallet update failed, please wait, starting ...")";
    QTest::newRow("succ") << "succ" << "English" << int(Outcome::Installed) << done;
    QTest::newRow("fail") << "fail" << "english" << int(Outcome::InstallFailed) << failed;
    QTest::newRow("case differs") << "Succ" << "" << int(Outcome::InstallFailed) << failed;
    QTest::newRow("fail, Chinese")
        << "fail" << "zh" << int(Outcome::InstallFailed)
        << QString(R"(showTrayMessage()  "提示" "钱包升级失败，请稍候，正在启动...")");
}

// A result held by the tool is seen by the next poll, and every result ends
// the run with a notice. "succ" shows the done notice and removes what is
// left of the staging (the tool cannot while elevated on Windows); the tool
// starts the wallet. Anything else keeps the staging for another try, and
// the updater starts the wallet again, since the tool does not.
void TestHandoff::waitEndsOnResult()
{
    QFETCH(QString, result);
    QFETCH(QString, language);
    QFETCH(int, outcome);
    QFETCH(QString, noticeLine);
    const bool installed = outcome == int(Outcome::Installed);
    Sandbox sandbox;
    const QString stagedFile = sandbox.stagingDir() + "/2/wallet.dll";
    const QString walletRecord = sandbox.path("wallet-starts.txt");
    const QString config = sandbox.path("wallet.ini");
    QVERIFY(writeFile(stagedFile, "staged"));
    QVERIFY(writeRecorder(sandbox.walletDir() + "/ZEVCOINWallet.exe", walletRecord));
    QVERIFY(writeFile(config, "[settings]\nlanguage=" + language.toUtf8() + "\n"));
    TovrinUpdater updater;
    UpdaterProbe(updater).stagingDir() = sandbox.stagingDir();
    UpdaterProbe(updater).walletDir() = sandbox.walletDir();
    updater.setWalletConfigPath(config);
    // The channel of this sandbox's wallet: other runs on the machine
    // report on channels of their own.
    const platform::IpcPlace place = resultchannel::walletPlace(sandbox.walletDir());
    UpdaterProbe(updater).resultPlace() = place;
    QSignalSpy finished(&updater, SIGNAL(sysFinished()));
    QMetaObject::invokeMethod(&updater, "waitUpgrade");
    QCOMPARE(finished.count(), 0);
    QCOMPARE(UpdaterProbe(updater).waitPolls(), 1);

    std::thread tool([&] { resultchannel::writeInstallResult(result, 3000, place); });
    QVERIFY(waitFor([&] { return !resultchannel::readInstallResult(0, place).isEmpty(); }, 3000));
    QElapsedTimer elapsed;
    elapsed.start();
    QTest::ignoreMessage(QtDebugMsg, qPrintable(noticeLine));
    QMetaObject::invokeMethod(&updater, "waitUpgrade");
    tool.join();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(int(updater.outcome()), outcome);
    QCOMPARE(updater.findChildren<QSystemTrayIcon *>().size(), 1);
    QVERIFY(elapsed.elapsed() >= waits::current().noticePauseMs);
    QCOMPARE(QFile::exists(sandbox.stagingDir()), !installed);
    QCOMPARE(QFile::exists(stagedFile), !installed);
    const QString wallet = sandbox.walletDir() + "/ZEVCOINWallet.exe";
    if (installed) {
        QTest::qWait(300);
        QVERIFY(!QFile::exists(walletRecord));
    } else {
        QVERIFY(waitFor([&] { return QFile::exists(walletRecord); }));
        QTest::qWait(100);
        QCOMPARE(readFile(walletRecord), (wallet + '\n' + wallet + '\n').toUtf8());
    }
}

// No report at all (the prompt declined, the tool never came): the same
// failure notice, and the wallet back.
void TestHandoff::waitPollLimit()
{
    Sandbox sandbox;
    const QString walletRecord = sandbox.path("wallet-starts.txt");
    QVERIFY(writeRecorder(sandbox.walletDir() + "/ZEVCOINWallet.exe", walletRecord));
    TovrinUpdater updater;
    UpdaterProbe(updater).walletDir() = sandbox.walletDir();
    UpdaterProbe(updater).resultPlace() = resultchannel::walletPlace(sandbox.walletDir());
    QSignalSpy finished(&updater, SIGNAL(sysFinished()));
    for (int poll = 1; poll <= 120; ++poll)
        QMetaObject::invokeMethod(&updater, "waitUpgrade");
    QCOMPARE(finished.count(), 0);
    QVERIFY(updater.findChildren<QSystemTrayIcon *>().isEmpty());
    QTest::ignoreMessage(
        QtDebugMsg,
        R"(showTrayMessage()  "Hint" "wallet update failed, please wait, starting ...")");
    QMetaObject::invokeMethod(&updater, "waitUpgrade");
    QCOMPARE(finished.count(), 1);
    QCOMPARE(updater.outcome(), Outcome::NoInstallReport);
    QCOMPARE(UpdaterProbe(updater).waitPolls(), 121);
    QCOMPARE(updater.findChildren<QSystemTrayIcon *>().size(), 1);
    QVERIFY(waitFor([&] { return QFile::exists(walletRecord); }));
}

// The real tool, started on a wallet that another run of it holds, ends
// without a report; the updater sees it end and ends at once with its own
// line, not after its polls.
void TestHandoff::toolEndingWithoutReportEndsTheWait()
{
    if (::geteuid() != 0)
        QSKIP("starts the tool without elevation only as root");
    Sandbox sandbox;
    QVERIFY(sandbox.installProgram("ZEVUpdate.exe"));
    QVERIFY(writeFile(sandbox.walletDir() + "/a.dll", "old a"));
    QVERIFY(writeFile(sandbox.stagingDir() + "/7/a.dll", "new a"));
    QVERIFY(writeFile(sandbox.stagingDir() + "/update_file_index.json",
                      R"({"file_list":[{"file_name":"a.dll","hash":"x"}],"version":"7"})"));
    platform::SafeDir base, place;
    platform::NewEntryRights closed;
    closed.directoryMode = 0700;
    QVERIFY(platform::SafeDir::openPrivateBase(base).ok());
    QVERIFY(base.openDir(places::toolPlaceName(QFileInfo(sandbox.walletDir()).canonicalFilePath()),
                         true, closed, place)
                .ok());
    bool held = false;
    QVERIFY(place.tryLock(held).ok() && held);

    QProcess updater;
    updater.setProcessEnvironment(sandbox.environment());
    QElapsedTimer took;
    took.start();
    updater.start(sandbox.walletDir() + "/ZEVUpdate.exe", {"install"});
    QVERIFY(updater.waitForFinished(60000));
    qInfo("the wait ended %lld ms after the start; the polls would have taken %d ms", took.elapsed(),
          waits::current().pollLimit * waits::current().pollMs);
    const QByteArray log = updater.readAllStandardError();
    QVERIFY2(updater.exitCode() == int(Outcome::NoInstallReport), log.constData());
    QVERIFY2(log.contains("install tool ended without a report, exit code 0"), log.constData());
    QCOMPARE(readFile(sandbox.walletDir() + "/a.dll"), QByteArray("old a"));
}

QTEST_MAIN(TestHandoff)
#include "tst_handoff.moc"
