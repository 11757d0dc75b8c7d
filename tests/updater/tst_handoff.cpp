// Writing out and starting the install tool, and waiting for its result.
#include "elevatedstart.h"
#include "exeresource_p.h"
#include "resultchannel.h"
#include "testsupport.h"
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
    void parameterText_data();
    void parameterText();
    void writeOutReplacesWhole();
    void installModeWritesOutTheBuiltTool();
    void argumentsArriveUnchanged();
    void waitEndsOnResult_data();
    void waitEndsOnResult();
    void waitPollLimit();
};

void TestHandoff::parameterText_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("text");
    QTest::newRow("apply") << QStringList{"C:/Program Files/ZEV", "C:/Users/a/zev.ini"}
                           << R"("C:/Program Files/ZEV" "C:/Users/a/zev.ini")";
    QTest::newRow("replace") << QStringList{"C:/ZEV", "C:/zev.ini", "update"} << R"("C:/ZEV" "C:/zev.ini" update)";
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
    static const QByteArray tool = QByteArray("\x7f" "ELF embedded tool ") + QByteArray(5000, 'x');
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
    const QByteArray built = readFile(binDir() + "/ZEVUpTool.exe");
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
    QVERIFY(copyExecutable(binDir() + "/ZEVUpdate.exe", walletDir + "/ZEVUpdate.exe"));
    const QString record = sandbox.path("starts.txt");
    QVERIFY(writeRecorder(walletDir + "/ZEVUpTool.exe", record));
    const QString config = R"(/tmp/my "wallet" $(id) ; cfg.ini)";
    QProcess updater;
    updater.setProcessEnvironment(sandbox.environment());
    updater.start(walletDir + "/ZEVUpdate.exe", {"bogus", config});
    QVERIFY(updater.waitForFinished());
    QVERIFY(waitFor([&] { return readFile(record).count('\n') >= 3; }));
    const QStringList lines = QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines, (QStringList{walletDir + "/ZEVUpTool.exe", walletDir, config}));
}

void TestHandoff::waitEndsOnResult_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("notice");
    QTest::newRow("succ") << "succ" << true;
    QTest::newRow("fail") << "fail" << false;
    QTest::newRow("case differs") << "Succ" << false;
}

// A result held by the tool is seen by the next poll; only "succ" shows the
// done notice, and every result ends the run.
void TestHandoff::waitEndsOnResult()
{
    QFETCH(QString, result);
    QFETCH(bool, notice);
    TovrinUpdater updater;
    QSignalSpy finished(&updater, SIGNAL(sysFinished()));
    QMetaObject::invokeMethod(&updater, "waitUpgrade");
    QCOMPARE(finished.count(), 0);
    QCOMPARE(UpdaterProbe(updater).waitPolls(), 1);

    std::thread tool([&] { resultchannel::writeInstallResult(result, 3000); });
    QVERIFY(waitFor([] { return !resultchannel::readInstallResult().isEmpty(); }, 3000));
    QElapsedTimer elapsed;
    elapsed.start();
    QMetaObject::invokeMethod(&updater, "waitUpgrade");
    tool.join();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(updater.findChildren<QSystemTrayIcon *>().size(), notice ? 1 : 0);
    if (notice)
        QVERIFY(elapsed.elapsed() >= 7000);
}

void TestHandoff::waitPollLimit()
{
    TovrinUpdater updater;
    QSignalSpy finished(&updater, SIGNAL(sysFinished()));
    for (int poll = 1; poll <= 120; ++poll)
        QMetaObject::invokeMethod(&updater, "waitUpgrade");
    QCOMPARE(finished.count(), 0);
    QMetaObject::invokeMethod(&updater, "waitUpgrade");
    QCOMPARE(finished.count(), 1);
    QCOMPARE(UpdaterProbe(updater).waitPolls(), 121);
    QVERIFY(updater.findChildren<QSystemTrayIcon *>().isEmpty());
}

QTEST_MAIN(TestHandoff)
#include "tst_handoff.moc"
