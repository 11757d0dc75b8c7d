// The updater's entry as a real process: the single-instance guard, the run
// modes, and the start of the install tool before the dispatch.
#include "outcome.h"
#include "testsupport.h"

#include <QTcpServer>
#include <QtTest>

#include <csignal>

using namespace testsupport;

class TestUpdaterEntry : public QObject
{
    Q_OBJECT

private slots:
    void runModes_data();
    void runModes();
    void secondInstanceEndsAtOnce();
    void killedHolderLeavesNoGuard();
    void twoStartedAtOnceLeaveOneRunning();

private:
    struct Updater
    {
        Sandbox sandbox;
        QString toolRecord;
        bool prepare()
        {
            toolRecord = sandbox.path("tool-starts.txt");
            // The tool is started only for a staged update list; this one
            // does not parse, so a real tool would end with "fail".
            return writeFile(sandbox.stagingDir() + "/update_file_index.json", "staged") &&
                   sandbox.installProgram("ZEVUpdate.exe") &&
                   writeRecorder(sandbox.walletDir() + "/ZEVUpTool.exe", toolRecord);
        }
        void start(QProcess &process, const QStringList &arguments,
                   QProcessEnvironment env = QProcessEnvironment())
        {
            process.setProcessEnvironment(env.isEmpty() ? sandbox.environment() : env);
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.start(sandbox.walletDir() + "/ZEVUpdate.exe", arguments);
        }
        QStringList toolStarts() const
        {
            return QString::fromUtf8(readFile(toolRecord)).split('\n', Qt::SkipEmptyParts);
        }
    };

    // A download from a server that takes the connection and never answers
    // keeps the updater waiting on it for its stall limit: a long-lived
    // holder of the guard. `silent` must outlive the run.
    static QProcessEnvironment waitingEnvironment(Updater &updater, QTcpServer &silent)
    {
        QProcessEnvironment env = updater.sandbox.environment();
        if (silent.isListening() || silent.listen(QHostAddress::LocalHost))
            env.insert("ZEV_UPDATE_BASE_URL",
                       QString("http://127.0.0.1:%1/download/update/").arg(silent.serverPort()));
        return env;
    }
    static bool startHolder(Updater &updater, QProcess &holder, QTcpServer &silent)
    {
        updater.start(holder, {"download"}, waitingEnvironment(updater, silent));
        // Its first request comes once the guard is held and the mode dispatched.
        return holder.waitForStarted() && silent.waitForNewConnection(30000);
    }
};

void TestUpdaterEntry::runModes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("toolStarted");
    QTest::addColumn<int>("outcome");
    QTest::newRow("no arguments") << QStringList{} << false << int(Outcome::ServerFailure);
    QTest::newRow("download") << QStringList{"download"} << true << int(Outcome::ServerFailure);
    QTest::newRow("update") << QStringList{"update", "/w/cfg.ini"} << true
                            << int(Outcome::ServerFailure);
    QTest::newRow("capital Download")
        << QStringList{"Download"} << true << int(Outcome::NothingToDo);
    QTest::newRow("INSTALL") << QStringList{"INSTALL", "/w/cfg.ini"} << true
                             << int(Outcome::NothingToDo);
    QTest::newRow("unknown, later arguments")
        << QStringList{"bogus", "/w/cfg.ini", "x", "y"} << true << int(Outcome::NothingToDo);
}

// Every run ends with its outcome as the exit code, also when the check ends
// before the event loop runs (nothing listens at the base URL); every run
// mode starts the tool once, before anything else, with the configuration
// path or an empty one.
void TestUpdaterEntry::runModes()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, toolStarted);
    QFETCH(int, outcome);
    Updater updater;
    QVERIFY(updater.prepare());
    QProcess process;
    updater.start(process, arguments);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), outcome);
    if (!toolStarted) {
        QVERIFY(!waitFor([&] { return !updater.toolStarts().isEmpty(); }, 500));
        return;
    }
    QVERIFY(waitFor([&] { return updater.toolStarts().size() >= 2; }));
    const QStringList starts = updater.toolStarts();
    QCOMPARE(starts.at(0), updater.sandbox.walletDir() + "/ZEVUpTool.exe");
    QCOMPARE(starts.at(1), updater.sandbox.walletDir());
    QCOMPARE(starts.size(), arguments.size() >= 2 ? 3 : 2); // an empty argument leaves no line
    if (arguments.size() >= 2)
        QCOMPARE(starts.at(2), arguments.at(1));
}

void TestUpdaterEntry::secondInstanceEndsAtOnce()
{
    Updater updater;
    QVERIFY(updater.prepare());
    QProcess holder;
    QTcpServer silent;
    QVERIFY(startHolder(updater, holder, silent));

    QVERIFY(writeRecorder(updater.sandbox.walletDir() + "/ZEVUpTool.exe", updater.toolRecord));
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QProcessEnvironment env = updater.sandbox.environment();
    env.insert("ZEV_UPDATE_BASE_URL",
               QString("http://127.0.0.1:%1/download/update/").arg(server.serverPort()));

    QProcess second;
    updater.start(second, {"download", "/w/cfg.ini"}, env);
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), int(Outcome::Busy));
    QVERIFY(!server.waitForNewConnection(500));
    // The holder may start its tool only now, after the swap; its start
    // carries no configuration path, a start by the second run would.
    QVERIFY(!updater.toolStarts().contains("/w/cfg.ini"));
    QCOMPARE(holder.state(), QProcess::Running);
    holder.kill();
    holder.waitForFinished();
}

void TestUpdaterEntry::killedHolderLeavesNoGuard()
{
    Updater updater;
    QVERIFY(updater.prepare());
    QProcess holder;
    QTcpServer silent;
    QVERIFY(startHolder(updater, holder, silent));
    ::kill(pid_t(holder.processId()), SIGKILL);
    QVERIFY(holder.waitForFinished());

    QProcess next;
    updater.start(next, {"download"}, waitingEnvironment(updater, silent));
    QVERIFY(next.waitForStarted());
    QVERIFY2(!next.waitForFinished(2000), "the next updater found the dead holder's guard");
    next.kill();
    next.waitForFinished();
}

void TestUpdaterEntry::twoStartedAtOnceLeaveOneRunning()
{
    Updater updater;
    QVERIFY(updater.prepare());
    QProcess first, second;
    QTcpServer silent;
    const QProcessEnvironment env = waitingEnvironment(updater, silent);
    updater.start(first, {"download"}, env);
    updater.start(second, {"download"}, env);
    QVERIFY(first.waitForStarted() && second.waitForStarted());
    QTest::qWait(2000);
    const int running =
        int(first.state() == QProcess::Running) + int(second.state() == QProcess::Running);
    QCOMPARE(running, 1);
    for (QProcess *process : {&first, &second}) {
        process->kill();
        process->waitForFinished();
    }
}

QTEST_GUILESS_MAIN(TestUpdaterEntry)
#include "tst_updaterentry.moc"
