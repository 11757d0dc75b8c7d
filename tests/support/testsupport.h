#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace testsupport {

// Where the build put the shipped ZEVUpdate.exe and ZEVUpTool.exe, and the
// helper programs of the tests.
QString binDir();
// Where the test builds of ZEVUpdate.exe and ZEVUpTool.exe are: the same
// programs with shortened waits (testbuildwaits.h). Tests run these unless
// they are about the shipped waits.
QString programDir();
QString sourceDir();

// A minimal environment for a program under test: its own HOME and runtime
// directory, no display, UTF-8 locale, and nothing from the machine's own.
QProcessEnvironment programEnvironment(const QString &home, const QString &runtimeDir);

// Digests as the documents and lists carry them: lower-case hex.
QString md5Hex(const QByteArray &bytes);
QString sha256Hex(const QByteArray &bytes);

bool writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);

// Files by path relative to a directory, with their bytes.
using Tree = QMap<QString, QByteArray>;
// Every file below `dir` (hidden ones and links included).
Tree readTree(const QString &dir);
bool writeTree(const QString &dir, const Tree &tree);

// Runs zev-publish; what it says on failure goes to the test's output.
bool runPublisher(const QStringList &arguments,
                  const QProcessEnvironment &environment = QProcessEnvironment());
// zev-publish options naming the updater installed in `walletDir` as the
// current one: it carries no version resource on this platform, its digest
// tells it that it is current, so no self-replacement starts.
QStringList installedUpdaterOptions(const QString &walletDir);

// Copies `from` to `to`, keeping the executable bits.
bool copyExecutable(const QString &from, const QString &to);

// A shell script that appends its arguments, one per line, to `recordPath`
// each time it is started. Stands in for the wallet or another program.
bool writeRecorder(const QString &scriptPath, const QString &recordPath);

// Polls `condition` until it holds or `timeoutMs` has passed.
template <typename Condition> bool waitFor(Condition condition, int timeoutMs = 10000);

// A throw-away directory tree laid out like a user's machine: a home
// directory, a runtime directory for guards, and a wallet directory.
class Sandbox
{
public:
    Sandbox();
    bool isValid() const { return root.isValid(); }
    QString path(const QString &relative = QString()) const;
    QString home() const { return path(QStringLiteral("home")); }
    QString runtimeDir() const { return path(QStringLiteral("run")); }
    QString walletDir() const { return path(QStringLiteral("wallet")); }
    QString stagingDir() const { return home() + QStringLiteral("/AppData/Roaming/ZEVUpdate"); }
    // Where the updater keeps its log when XDG_STATE_HOME is not set.
    QString logDir() const { return home() + QStringLiteral("/.local/state/zev-update"); }
    // Whether `relative` (to path()) is the log folder, one above it, or in it.
    bool isLogPath(const QString &relative) const;
    // Where an install tool run by this process's account keeps the saved
    // copies for this wallet directory.
    QString backupDir() const;
    QProcessEnvironment environment() const { return programEnvironment(home(), runtimeDir()); }

    // Copies a built program (by default its test build) into the wallet
    // directory.
    bool installProgram(const QString &exeName, const QString &fromDir = programDir());

private:
    QTemporaryDir root;
};

// A value of the state file of the sandbox's wallet, as the programs left it.
QVariant stateValue(const Sandbox &sandbox, const QString &key);

// One run of a program to its end (two minutes at most, then killed): its
// exit code (-1 when it did not end by itself) and its log.
struct ProgramRun
{
    int exitCode = -1;
    QByteArray log;
    int count(const QString &text) const { return QString::fromUtf8(log).count(text); }
    bool logs(const QString &text) const { return count(text) > 0; }
    QStringList lines() const { return QString::fromUtf8(log).split('\n', Qt::SkipEmptyParts); }
};
// Waits for a started program and collects its run.
ProgramRun finishProgramRun(QProcess &process);
// The updater installed in the sandbox's wallet directory, run with
// `arguments` against the update server at `baseUrl`.
ProgramRun runWalletUpdater(const Sandbox &sandbox, const QString &baseUrl,
                            const QStringList &arguments);

} // namespace testsupport

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

template <typename Condition> bool testsupport::waitFor(Condition condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}
