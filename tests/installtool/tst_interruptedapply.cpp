// An apply run killed at any point, then run again: the wallet ends with
// every listed file either all original or all new, never a mix and never a
// lost original. The kill points are the tool's own system calls, reached
// under strace, which kills the tool on entry to the n-th call of one kind;
// the same tracer skips the seven-second hold of the report.
#include "safedir.h"
#include "toolfixture.h"

#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

using namespace testsupport;
using namespace toolfixture;

class TestInterruptedApply : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedAnywhere_data();
    void killedAnywhere();

private:
    QString strace;
};

namespace {

// Calls that change the file system or the outside world, the flushes, and
// the mode set on every new file (its data written, its name not yet in place).
const QString killCalls =
    QStringLiteral("mkdir,mkdirat,linkat,rename,renameat,renameat2,unlink,unlinkat,rmdir,chmod,"
                   "fchmod,fchown,fsync,fdatasync,syncfs,shmget,shmctl,semget,semctl,"
                   "clock_nanosleep,clone");
const QString skipHold = QStringLiteral("inject=clock_nanosleep:retval=0");

QByteArray content(char tag, int size)
{
    QByteArray bytes(size, tag);
    for (int i = 0; i < size; i += 97)
        bytes[i] = char('0' + i % 10);
    return bytes;
}

struct Scenario
{
    QMap<QString, QByteArray> originals; // listed files that are installed
    QMap<QString, QByteArray> updates;   // what is staged
    QStringList list;
};

Scenario makeScenario(bool copyFails)
{
    Scenario s;
    s.originals = {{"a.dll", content('a', 3000)},
                   {"lib/b.dll", content('b', 5000)},
                   {"c.dll", content('c', 700)},
                   {"d.dll", content('d', 4100)}};
    s.updates = {{"a.dll", content('A', 3500)},
                 {"lib/b.dll", content('B', 4000)},
                 {"n/new.dll", content('N', 900)},
                 {"c.dll", content('C', 800)},
                 {"d.dll", content('D', 4200)}};
    s.list = QStringList{"a.dll", "lib/b.dll", "n/new.dll", "c.dll", "d.dll"};
    if (copyFails)
        s.updates.remove("d.dll"); // the last copy fails: everything before it is rolled back
    return s;
}

// The wallet program does nothing here: a start that comes late would write
// into a sandbox that is being removed.
bool prepare(ToolSandbox &tool, const Scenario &s)
{
    return tool.prepare() && writeFile(tool.walletProgram(), "#!/bin/sh\n")
           && tool.writeWallet(s.originals) &&
           writeFile(tool.stateFile(), "[General]\nversion=3\ndownload=true\n") &&
           tool.stage("7", s.updates) && tool.writeList("7", s.list);
}

// What the wallet holds of the listed files: "original", "new", or "mixed",
// and, unless the update is complete, how many bytes of originals exist
// neither in the wallet nor (when `countSaved`) in the backup directory.
struct WalletState
{
    QString summary;
    qint64 lostBytes = 0;
};

WalletState walletState(const ToolSandbox &tool, const Scenario &s, bool countSaved)
{
    int original = 0, updated = 0;
    WalletState state;
    for (const QString &name : s.list) {
        const QString path = tool.sandbox.walletDir() + "/" + name;
        const bool present = QFileInfo(path).isFile();
        const QByteArray bytes = readFile(path);
        const bool isOriginal =
            s.originals.contains(name) ? present && bytes == s.originals[name] : !present;
        const bool isNew = s.updates.contains(name) && present && bytes == s.updates[name];
        original += isOriginal;
        updated += isNew;
        if (s.originals.contains(name) && !isOriginal) {
            const bool saved =
                countSaved && readFile(tool.sandbox.backupDir() + "/" + name) == s.originals[name];
            if (!saved)
                state.lostBytes += s.originals[name].size();
        }
    }
    if (updated == s.list.size())
        state.lostBytes = 0;
    state.summary = original == s.list.size()  ? "original"
                    : updated == s.list.size() ? "new"
                                               : QString("mixed %1/%2").arg(original).arg(updated);
    return state;
}

// The kill points of a run: each traced call as (name, how many of that name so far).
QList<QPair<QString, int>> callsOf(const QByteArray &log)
{
    QList<QPair<QString, int>> calls;
    QMap<QString, int> seen;
    for (const QByteArray &line : log.split('\n')) {
        const int paren = line.indexOf('(');
        if (paren <= 0 || line.startsWith("+++") || line.startsWith("---"))
            continue;
        const QString name = QString::fromLatin1(line.left(paren));
        calls.append({name, ++seen[name]});
    }
    return calls;
}

QString lastCall(const QByteArray &log)
{
    QList<QByteArray> lines = log.trimmed().split('\n');
    while (!lines.isEmpty() && (lines.last().startsWith("+++") || lines.last().startsWith("---")))
        lines.removeLast();
    return lines.isEmpty() ? QString() : QString::fromUtf8(lines.last()).simplified();
}

} // namespace

void TestInterruptedApply::initTestCase()
{
    if (!isolateResultChannel())
        qInfo("sharing the result channel with the rest of the machine");
    strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed (scripts/deps.sh installs it)");
}

void TestInterruptedApply::killedAnywhere_data()
{
    QTest::addColumn<bool>("copyFails");
    QTest::addColumn<QString>("interruptedAt"); // where an earlier run was killed, if any
    QTest::addColumn<bool>("rerunFails");       // the next run meets an update that fails
    // The wallet on the tool's own file system: originals are renamed to the
    // backup place, not copied.
    QTest::addColumn<bool>("oneFileSystem");
    QTest::newRow("completing update") << false << "" << false << false;
    QTest::newRow("rolled-back update") << true << "" << false << false;
    // Killed as d.dll's new copy is renamed into place, with three files
    // replaced and one added (renames before it: four saved copies, the
    // journal, four new files): the kills then land in the recovery.
    QTest::newRow("recovering an interrupted update") << false << "renameat:10" << false << false;
    // Once the install is final, a later failed one must not leave the
    // wallet new and its state file naming the old release.
    QTest::newRow("completing update, then a failing one") << false << "" << true << false;
    QTest::newRow("one file system: completing update") << false << "" << false << true;
    QTest::newRow("one file system: rolled-back update") << true << "" << false << true;
    // Killed as d.dll is renamed away (renames before it: the journal, and
    // for each of the three others its original away and its new file in,
    // and the added file).
    QTest::newRow("one file system: recovering an interrupted update")
        << false << "renameat:9" << false << true;
    QTest::newRow("one file system: completing update, then a failing one")
        << false << "" << true << true;
}

void TestInterruptedApply::killedAnywhere()
{
    QFETCH(bool, copyFails);
    QFETCH(QString, interruptedAt);
    QFETCH(bool, rerunFails);
    QFETCH(bool, oneFileSystem);
    // The sandboxes, the wallet's among them, are made beside the tool's
    // own place.
    const QByteArray tmpdir = qgetenv("TMPDIR");
    const struct RestoreTmpdir
    {
        QByteArray value;
        ~RestoreTmpdir() { value.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", value); }
    } restore{tmpdir};
    if (oneFileSystem) {
        const QString beside = QFileInfo(platform::privateBasePath()).path();
        if (!QFileInfo(beside).isWritable())
            QSKIP("cannot make the wallet beside the tool's own place");
        qputenv("TMPDIR", QFile::encodeName(beside));
    }
    const Scenario s = makeScenario(copyFails);
    const QStringList tracer{strace, "-qq", "-e", "trace=" + killCalls, "-e", skipHold};
    const auto prepare = [&](ToolSandbox &tool) {
        if (!::prepare(tool, s))
            return false;
        if (interruptedAt.isEmpty())
            return true;
        const QStringList killer{
            strace,
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=" + killCalls,
            "-e",
            QString("inject=%1:signal=KILL:when=%2")
                .arg(interruptedAt.section(':', 0, 0), interruptedAt.section(':', 1))};
        const RunResult killed = tool.runVia(killer, {tool.sandbox.walletDir(), "/w/cfg.ini"});
        return !killed.finished && walletState(tool, s, true).summary == "mixed 1/4";
    };

    // An undisturbed run names the kill points.
    ToolSandbox reference;
    QVERIFY(prepare(reference));
    const QString referenceLog = reference.sandbox.path("trace.log");
    const RunResult whole = reference.runVia(tracer + QStringList{"-o", referenceLog},
                                             {reference.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(whole.finished);
    QCOMPARE(whole.exitCode, copyFails ? 0 : 1);
    const QList<QPair<QString, int>> points = callsOf(readFile(referenceLog));
    QVERIFY2(points.size() > 40, qPrintable(QString::number(points.size())));
    if (oneFileSystem) {
        platform::SafeDir wallet, place;
        QVERIFY(platform::SafeDir::openTop(reference.sandbox.walletDir(), wallet).ok());
        QVERIFY(platform::SafeDir::openTop(platform::privateBasePath(), place).ok());
        if (!wallet.canMoveTo(place))
            QSKIP("the tool's own place is on a file system of its own here");
    }

    int killed = 0;
    qint64 lostTotal = 0;
    QStringList faults;
    for (int i = 0; i < points.size(); ++i) {
        const auto &[call, nth] = points.at(i);
        ToolSandbox tool;
        QVERIFY(prepare(tool));
        const QString log = tool.sandbox.path("kill.log");
        QStringList killer{strace, "-qq",
                           "-o",   log,
                           "-e",   "trace=" + killCalls,
                           "-e",   QString("inject=%1:signal=KILL:when=%2").arg(call).arg(nth)};
        if (call != "clock_nanosleep")
            killer << "-e" << skipHold;
        const RunResult first = tool.runVia(killer, {tool.sandbox.walletDir(), "/w/cfg.ini"});
        if (first.finished) // the point moved past the end of this run
            continue;
        ++killed;
        const WalletState afterKill = walletState(tool, s, true);
        // Release 8 names a file that was never staged: its copy fails.
        if (rerunFails)
            QVERIFY(tool.writeList("8", {"a.dll"}));

        const RunResult again = tool.runVia(tracer + QStringList{"-o", "/dev/null"},
                                            {tool.sandbox.walletDir(), "/w/cfg.ini"});
        QVERIFY(again.finished);
        const WalletState afterRerun = walletState(tool, s, false);
        const QString version =
            QSettings(tool.stateFile(), QSettings::IniFormat).value("version").toString();
        const QString point = QString("%1#%2").arg(call).arg(nth);
        qInfo().noquote() << QString("point %1 %2 at %3 | after kill: %4, %5 bytes unsaved"
                                     " | rerun exit %6: %7, version %8, %9 bytes lost")
                                 .arg(i + 1)
                                 .arg(point, lastCall(readFile(log)).left(110))
                                 .arg(afterKill.summary)
                                 .arg(afterKill.lostBytes)
                                 .arg(again.exitCode)
                                 .arg(afterRerun.summary, version)
                                 .arg(afterRerun.lostBytes);
        lostTotal += afterRerun.lostBytes;
        const QString expected = copyFails ? "original" : "new";
        // Killed before its install was final, the update is rolled back
        // and the failing one changes nothing; after, it stays, recorded.
        const bool whole = afterRerun.summary == expected && version == (copyFails ? "3" : "7");
        const bool undone = rerunFails && afterRerun.summary == "original" && version == "3";
        if (!whole && !undone)
            faults << QString("%1: %2, version %3").arg(point, afterRerun.summary, version);
    }
    qInfo().noquote() << QString("%1 kill points tried, %2 killed, %3 bytes lost")
                             .arg(points.size())
                             .arg(killed)
                             .arg(lostTotal);
    QVERIFY(killed > 40);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
    QCOMPARE(lostTotal, 0);
}

QTEST_GUILESS_MAIN(TestInterruptedApply)
#include "tst_interruptedapply.moc"
