// --help, --version and unknown options on the three programs, as a user
// types them: the answer, the exit code, and nothing else. The programs run
// beside a staged update (with a stand-in install tool that records each
// start) and a wallet folder; the whole tree, folders included, must come
// out byte for byte as it went in, and the tool's place must not be made.
#include "outcome.h"
#include "places.h"
#include "safedir.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QtTest>

using namespace testsupport;

namespace {

// Every entry below `dir` with its bytes (folders with none), so that a
// folder made and left empty shows too.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        entries.insert(QDir(dir).relativeFilePath(path),
                       info.isDir() ? QByteArray("<dir>") : readFile(path));
    }
    return entries;
}

} // namespace

class TestProgramOptions : public QObject
{
    Q_OBJECT

private slots:
    void answersAndTouchesNothing_data();
    void answersAndTouchesNothing();
};

void TestProgramOptions::answersAndTouchesNothing_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // what standard output begins with
    QTest::addColumn<QString>("error");  // what standard error contains

    const QString usage = "Usage: ZEVUpdate.exe [RUN_MODE [WALLET_CONFIG]]\n";
    const int unknown = int(Outcome::UnknownOption);
    QTest::newRow("updater --help") << "ZEVUpdate.exe" << QStringList{"--help"} << 0 << usage
                                    << QString();
    QTest::newRow("updater -h, then a path")
        << "ZEVUpdate.exe" << QStringList{"-h", "/w/cfg.ini"} << 0 << usage << QString();
    QTest::newRow("updater /?") << "ZEVUpdate.exe" << QStringList{"/?"} << 0 << usage
                                << QString();
    QTest::newRow("updater --version")
        << "ZEVUpdate.exe" << QStringList{"--version"} << 0 << "ZEVUpdate.exe 1.0.6.0\n"
        << QString();
    QTest::newRow("updater -x") << "ZEVUpdate.exe" << QStringList{"-x"} << unknown << QString()
                                << "unknown option \"-x\"\n" + usage;
    QTest::newRow("updater --install, then a path")
        << "ZEVUpdate.exe" << QStringList{"--install", "/w/cfg.ini"} << unknown << QString()
        << "run ends \"unknown option\" 22";
    QTest::newRow("updater -") << "ZEVUpdate.exe" << QStringList{"-"} << unknown << QString()
                               << usage;

    const QString toolUsage = "Usage: ZEVUpTool.exe WALLET_DIR [WALLET_CONFIG [update]]\n";
    QTest::newRow("tool --help") << "ZEVUpTool.exe" << QStringList{"--help"} << 0 << toolUsage
                                 << QString();
    QTest::newRow("tool --version")
        << "ZEVUpTool.exe" << QStringList{"--version"} << 0 << "ZEVUpTool.exe 1.0.5.0\n"
        << QString();
    QTest::newRow("tool --x, then positions")
        << "ZEVUpTool.exe" << QStringList{"--x", "cfg", "update"} << 2 << QString()
        << "unknown option \"--x\"\n" + toolUsage;

    QTest::newRow("publisher --help")
        << "zev-publish" << QStringList{"--help"} << 0 << "Usage: " << QString();
    QTest::newRow("publisher --version")
        << "zev-publish" << QStringList{"--version"} << 0 << "zev-publish 1.0.6.0\n" << QString();
    QTest::newRow("publisher -x") << "zev-publish" << QStringList{"-x"} << 2 << QString()
                                  << "Unknown option 'x'";
}

void TestProgramOptions::answersAndTouchesNothing()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, error);

    Sandbox sandbox;
    QVERIFY(sandbox.isValid());
    // What would make a run do something: an update list staged, a tool to
    // start (recording it), the shipped programs in the wallet folder.
    const QString toolRecord = sandbox.path("tool-starts.txt");
    const QString wallet = sandbox.walletDir();
    QVERIFY(writeFile(sandbox.stagingDir() + "/update_file_index.json",
                      R"({"version":"2","file_list":[]})"));
    QVERIFY(writeFile(wallet + "/version.ini", "[General]\nversion=1\n"));
    QVERIFY(sandbox.installProgram("ZEVUpdate.exe", binDir()));
    QVERIFY(writeRecorder(wallet + "/ZEVUpTool.exe", toolRecord));
    // The real tool, in a wallet folder of its own.
    const QString toolWallet = sandbox.path("toolwallet");
    QVERIFY(QDir().mkpath(toolWallet));
    QVERIFY(copyExecutable(binDir() + "/ZEVUpTool.exe", toolWallet + "/ZEVUpTool.exe"));
    const QString toolPlace = platform::privateBasePath() + '/' +
                              places::toolPlaceName(QFileInfo(toolWallet).canonicalFilePath());
    QVERIFY(!QFileInfo::exists(toolPlace));

    QString path;
    if (program == "ZEVUpdate.exe")
        path = wallet + '/' + program;
    else if (program == "ZEVUpTool.exe")
        path = toolWallet + '/' + program;
    else
        path = binDir() + '/' + program;

    QProcessEnvironment env = sandbox.environment();
    env.insert("XDG_STATE_HOME", sandbox.home() + "/.local/state");
    env.insert("XDG_CACHE_HOME", sandbox.home() + "/.cache");
    const QMap<QString, QByteArray> before = snapshot(sandbox.path());

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(sandbox.home());
    process.start(path, arguments);
    QVERIFY(process.waitForFinished(30000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, qPrintable(out + err));
    if (output.isEmpty())
        QVERIFY2(out.isEmpty(), qPrintable(out));
    else
        QVERIFY2(out.startsWith(output), qPrintable(out));
    if (!error.isEmpty())
        QVERIFY2(err.contains(error), qPrintable(err));
    // Help and version say nothing else, not even the start line of a run.
    if (exitCode == 0)
        QVERIFY2(err.isEmpty(), qPrintable(err));

    // Anything started would have had time to leave its mark by now.
    QTest::qWait(300);
    QVERIFY(!QFileInfo::exists(toolRecord));
    QCOMPARE(snapshot(sandbox.path()), before);
    QVERIFY(!QFileInfo::exists(toolPlace));
}

QTEST_GUILESS_MAIN(TestProgramOptions)
#include "tst_programoptions.moc"
