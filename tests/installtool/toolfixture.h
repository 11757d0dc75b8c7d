#pragma once

#include "ipcowner.h"
#include "testsupport.h"

#include <QMap>
#include <QStringList>

// An install tool run on a sandboxed user: the tool copied into the wallet
// directory, a recorder standing in for the wallet program, a staged update.
namespace toolfixture {

// The result channel's key is one for the whole machine, so test runs that
// report on it at the same time see each other's reports. When root, this
// gives the calling test process (and everything it starts) a System V IPC
// namespace and a /tmp of its own. Call it first, before any thread or
// temporary directory exists. False when it stayed shared.
bool isolateResultChannel();

// Mounts an empty tmpfs over `mountPoint` (in the test's own mount namespace),
// keeping the build and source trees reachable when they lie below it.
bool mountEmptyTmpfs(const QString &mountPoint, const char *options);

// Runs a command to its end: its trimmed standard output; `ok` tells
// whether it exited with 0.
QByteArray commandOutput(const QString &program, const QStringList &arguments, bool *ok = nullptr,
                         const QProcessEnvironment &environment =
                             QProcessEnvironment::systemEnvironment());

// The throw-away account that tests plant and run things as.
struct ThrowAwayAccount
{
    QString name = QStringLiteral("zevtest");
    uint uid = 0;
    uint gid = 0;
    QString home; // as the account database names it
};
// Makes the account when missing (needs root). False when it cannot be had.
bool throwAwayAccount(ThrowAwayAccount &account);
// Makes the account's home exist, with an empty tmpfs over its parent in the
// test's own mount namespace where need be. Empty on success, else why not.
QString provideHome(const ThrowAwayAccount &account);

// Every file below `root` with its bytes, and every directory as "<dir>".
using Tree = QMap<QString, QByteArray>;
Tree snapshot(const QString &root);

struct RunResult
{
    bool finished = false;
    int exitCode = -1;
    QByteArray diagnostics; // the tool's debug output, as its lines read
    // Its log file as written: each line after its UTC time, headed by the
    // lines that name the wallet and where the account may read the log
    // (neither in `diagnostics`).
    QByteArray toolLog;
    QStringList reports;    // one text per report seen on the result channel
};

class ToolSandbox
{
public:
    testsupport::Sandbox sandbox;
    QString toolProgram; // the tool that run() starts
    // Where run() watches for reports: the account the tool reports to (on
    // the channel of the sandbox's wallet).
    platform::IpcPlace resultPlace = platform::ipcPlace();

    // Installs the wallet recorder into the wallet directory, and the tool
    // too unless `installTool` is false (then the built one runs).
    bool prepare(bool installTool = true);
    QString toolPath() const; // the tool's place in the wallet directory
    QString walletProgram() const;
    QString stateFile() const;
    QString listFile() const;
    QString stagedPath(const QString &version, const QString &fileName) const;

    bool writeWallet(const QMap<QString, QByteArray> &files) const;
    bool stage(const QString &version, const QMap<QString, QByteArray> &files) const;
    bool writeList(const QString &version, const QStringList &fileNames) const;

    // Every start of the wallet program so far, each as its argv lines.
    QStringList walletStarts() const;

    // Runs the tool to its end, watching the result channel meanwhile.
    RunResult run(const QStringList &arguments, int timeoutMs = 60000) const;
    // `program` runs the tool, e.g. under a tracer: program, its arguments, then the tool's.
    RunResult runVia(const QStringList &wrapper, const QStringList &arguments,
                     int timeoutMs = 60000) const;
};

} // namespace toolfixture
