// The updater's own log: what reaches the file at which level, its line
// form, the rotation and the per-run limit, and where a real run puts it.
#include "outcome.h"
#include "runlog.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace testsupport;

namespace {

// "2026-12-18T06:27:31.491Z info 4f3f8490 text"
const QRegularExpression lineForm(QStringLiteral(
    R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (verbose|info|warning|error) ([0-9a-f]{8}) (.*)$)"));

// Skipping empty parts drops the piece after the final newline, so the count equals the number of
// written lines. Blank lines in the log would not be counted either.
QStringList fileLines(const QString &path)
{
    return QString::fromUtf8(readFile(path)).split('\n', Qt::SkipEmptyParts);
}

} // namespace

// The tests share no fields: those that write a log make their own directory or sandbox, so each
// can run alone or in any order.
class TestRunLog : public QObject
{
    Q_OBJECT

private slots:
    void levels_data();
    void levels();
    void verboseLinesOnlyWhenAsked();
    void rotatesAtTheStartOfARun();
    void oneRunWritesItsLimit();
    void realRunsAppendWithTheirIds_data();
    void realRunsAppendWithTheirIds();
};

// Levels and message types travel as int, which spares them a metatype declaration. For debug
// messages the text decides the level, and for warnings and critical messages the type does.
void TestRunLog::levels_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("level");
    const int info = int(RunLog::Level::Info);
    const int verbose = int(RunLog::Level::Verbose);
    QTest::newRow("start") << int(QtDebugMsg) << "Starting ZEVUpdate..." << info;
    QTest::newRow("end") << int(QtDebugMsg) << R"(run ends "staged" 1)" << info;
    QTest::newRow("summary") << int(QtDebugMsg) << R"(run summary "staged")" << info;
    QTest::newRow("notice") << int(QtDebugMsg) << R"(showTrayMessage()  "Hint" "x")" << info;
    QTest::newRow("refusal") << int(QtDebugMsg) << R"(signature refused "config.json")" << info;
    QTest::newRow("wallet") << int(QtDebugMsg) << R"(wallet started again "/w/x")" << info;
    QTest::newRow("request") << int(QtDebugMsg) << R"(fileRequest()  "/a.dll.zip")" << verbose;
    QTest::newRow("bare path") << int(QtDebugMsg) << R"("/download/update/")" << verbose;
    QTest::newRow("position") << int(QtDebugMsg) << "3 / 20000" << verbose;
    QTest::newRow("digest") << int(QtDebugMsg) << R"(localmd5 "ab" checkMD5 "ab")" << verbose;
    QTest::newRow("Qt warning") << int(QtWarningMsg) << "QObject: no such slot" << int(RunLog::Level::Warning);
    // The same kind of text is verbose as a debug message, so this row shows that the type takes
    // precedence.
    QTest::newRow("critical") << int(QtCriticalMsg) << "fileRequest() x" << int(RunLog::Level::Error);
}

void TestRunLog::levels()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(int, level);
    QCOMPARE(int(RunLog::levelOf(QtMsgType(type), text)), level);
}

void TestRunLog::verboseLinesOnlyWhenAsked()
{
    for (const bool verbose : {false, true}) {
        QTemporaryDir dir;
        RunLog log;
        // Neither folder of "made/below" exists yet, so open() has to create both.
        QVERIFY(log.open(dir.filePath("made/below"), verbose, "0000abcd"));
        log.write(RunLog::Level::Info, "Starting ZEVUpdate...");
        log.write(RunLog::Level::Verbose, "fileRequest()  \"/a\"");
        log.write(RunLog::Level::Info, "two\nlines");
        // The log is still open here, so the test also relies on write() having passed its lines
        // to the file instead of holding them in a buffer.
        const QStringList lines = fileLines(log.path());
        QCOMPARE(lines.size(), verbose ? 3 : 2);
        for (const QString &line : lines)
            QVERIFY2(lineForm.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(lineForm.match(lines.first()).captured(4), QString("Starting ZEVUpdate..."));
        // The newline inside the message has become a space. Otherwise one message would take two
        // lines, and the second would not match the line form.
        QCOMPARE(lineForm.match(lines.last()).captured(4), QString("two lines"));
        if (verbose)
            QCOMPARE(lineForm.match(lines.at(1)).captured(2), QString("verbose"));
    }
}

// Past its size at a run's start, the log moves one generation on; the
// oldest kept one goes.
void TestRunLog::rotatesAtTheStartOfARun()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(RunLog::fileName);
    // One byte under the size, so the first run must still append. Its own line then takes the
    // file past the size, which makes the second run rotate.
    QVERIFY(writeFile(path, QByteArray(RunLog::rotateBytes - 1, 'a')));
    QVERIFY(writeFile(path + ".1", "older"));
    QVERIFY(writeFile(path + ".2", "oldest"));
    {
        // The inner scope ends the run by destroying the log before its files are read and the
        // next run opens them.
        RunLog log;
        QVERIFY(log.open(dir.path(), false, "00000001"));
        log.write(RunLog::Level::Info, "below the size: appended");
    }
    QVERIFY(readFile(path).startsWith(QByteArray(RunLog::rotateBytes - 1, 'a')));
    // The file is past its size by now, yet nothing has moved: the size is judged in open(), not
    // while a run writes.
    QCOMPARE(readFile(path + ".1"), QByteArray("older"));
    const QByteArray full = readFile(path);
    {
        RunLog log;
        QVERIFY(log.open(dir.path(), false, "00000002"));
        log.write(RunLog::Level::Info, "a new file");
    }
    // The second open() moved the full file to ".1" and "older" to ".2", where it replaced
    // "oldest". Comparing the whole content shows that nothing was lost on the way.
    QCOMPARE(readFile(path + ".1"), full);
    QCOMPARE(readFile(path + ".2"), QByteArray("older"));
    QVERIFY(!QFile::exists(path + ".3"));
    QCOMPARE(fileLines(path).size(), 1);
}

void TestRunLog::oneRunWritesItsLimit()
{
    QTemporaryDir dir;
    RunLog log;
    QVERIFY(log.open(dir.path(), true, "00000003"));
    const QString text(1000, 'x');
    // The texts alone exceed the limit by at least 10,000 bytes, whatever its value: a limit of
    // 5,000 would give 16 writes and 16,000 bytes.
    for (qint64 n = 0; n <= RunLog::runCapBytes / 1000 + 10; ++n)
        log.write(RunLog::Level::Verbose, text);
    // Comes after the limit is reached and must be dropped even at info level, since the cut
    // notice is expected to stay the last line.
    log.write(RunLog::Level::Info, "run ends");
    const qint64 size = QFileInfo(log.path()).size();
    // A full line takes 1,043 bytes: 42 for time, level, id and spaces, 1,000 of text and the
    // newline. The margin therefore has room for two such lines, 2,086 bytes.
    QVERIFY2(size <= RunLog::runCapBytes + 2200, qPrintable(QString::number(size)));
    const QStringList lines = fileLines(log.path());
    QVERIFY(lines.last().contains("log cut:"));
    // Writes go on after the cut, so this also shows that the notice is not repeated for each
    // dropped line.
    QCOMPARE(QString(readFile(log.path())).count("log cut:"), 1);
}

void TestRunLog::realRunsAppendWithTheirIds_data()
{
    QTest::addColumn<QString>("stateHome"); // XDG_STATE_HOME, relative to the sandbox
    QTest::addColumn<QString>("logDir");    // where the log is expected, likewise
    QTest::newRow("XDG_STATE_HOME") << "state" << "state/zev-update";
    QTest::newRow("unset") << "" << "home/.local/state/zev-update";
    // "-relative" is a marker that the test turns into a relative path. The XDG rules have such a
    // path ignored, so the log is expected in the same place as with the variable unset.
    QTest::newRow("relative, ignored") << "-relative" << "home/.local/state/zev-update";
}

// Two runs of the test build against a server that refuses: each appends
// its header, its start, its summary with the failed transfer, and its end,
// all under one id of its own; per-file lines stay out.
void TestRunLog::realRunsAppendWithTheirIds()
{
    QFETCH(QString, stateHome);
    QFETCH(QString, logDir);
    Sandbox sandbox;
    QVERIFY(sandbox.installProgram("ZEVUpdate.exe"));
    QProcessEnvironment env = sandbox.environment();
    if (stateHome == "-relative")
        env.insert("XDG_STATE_HOME", "relative/state");
    else if (!stateHome.isEmpty())
        env.insert("XDG_STATE_HOME", sandbox.path(stateHome));
    for (const QStringList &arguments : {QStringList{}, QStringList{"download", "/w/cfg.ini"}}) {
        QProcess updater;
        updater.setProcessEnvironment(env);
        updater.setWorkingDirectory(sandbox.path());
        // The program path becomes $0 and its arguments "$@". With exec the program replaces the
        // shell, so QProcess sees its own exit code. A umask of 002 would leave new files writable
        // by the group, which gives the permission checks below something to prove.
        updater.start("sh", QStringList{"-c", "umask 002; exec \"$0\" \"$@\"",
                                        sandbox.walletDir() + "/ZEVUpdate.exe"} +
                                arguments);
        const ProgramRun run = finishProgramRun(updater);
        QCOMPARE(run.exitCode, int(Outcome::ServerFailure));
        QVERIFY(run.logs("fileRequest()")); // the debug output keeps every line
    }
    const QString path = sandbox.path(logDir) + '/' + RunLog::fileName;
    // Kept beside the map because QMap sorts by id. This list keeps the order of first appearance,
    // so its last entry is the download run.
    QStringList ids;
    QMap<QString, QStringList> runs; // the texts of each run, by its id
    for (const QString &line : fileLines(path)) {
        const QRegularExpressionMatch m = lineForm.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QCOMPARE(m.captured(2), QString("info"));
        if (!ids.contains(m.captured(3)))
            ids << m.captured(3);
        runs[m.captured(3)] << m.captured(4);
    }
    // Two ids show that the second run appended to the first one's file and took an id of its own.
    QCOMPARE(ids.size(), 2);
    // Private, whatever the umask: the unprivileged install tool keeps its
    // place in the same folder and refuses one that others may change.
    QCOMPARE(QFileInfo(sandbox.path(logDir)).permissions() & 0x0077, QFileDevice::Permissions());
    // In Qt's permission flags each class has its own hex digit, and 0x0077 selects group and
    // others. A file readable by its group would give 0x0040 and fail.
    QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
    const QString lastTransfer =
        "last transfer \"http:" "//127.0.0.1:9/download/update/config.json\" \"Connection refused\"";
    for (const QString &id : ids) {
        const QStringList texts = runs.value(id);
        const bool download = id == ids.last();
        // The download run has one line more, right after its start. The summary is therefore
        // looked up from the end: index 2 of four texts, index 3 of five.
        QVERIFY2(texts.size() == (download ? 5 : 4), qPrintable(texts.join('\n')));
        QVERIFY(texts.first().startsWith("ZEVUpdate 1.0.6.0 pid "));
        QVERIFY(texts.first().endsWith(download ? R"(arguments: "download" "/w/cfg.ini")"
                                                : "arguments: "));
        QCOMPARE(texts.at(1), QString("Starting ZEVUpdate..."));
        if (download)
            QCOMPARE(texts.at(2), QString("nothing staged, install tool not started"));
        QVERIFY(texts.at(texts.size() - 2).startsWith(R"(run summary "server or network failure")"));
        QVERIFY2(texts.at(texts.size() - 2).endsWith(lastTransfer), qPrintable(texts.join('\n')));
        QCOMPARE(texts.last(), QString(R"(run ends "server or network failure" 10)"));
    }
}

QTEST_GUILESS_MAIN(TestRunLog)
#include "tst_runlog.moc"
