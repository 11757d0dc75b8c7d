/*
 * Sets up private surroundings for running the install tool in tests, runs it and collects what it
 * did. The free functions change the calling process's namespaces and mounts or provide a system
 * account, so they come before the tool is started. ToolSandbox then works on one folder tree:
 * prepare() picks the program and puts a recorder where the wallet belongs, stage() and
 * writeList() lay out an update, and runVia() starts the tool while polling the result channel.
 * snapshot() and walletStarts() tell afterwards what changed on disk and whether the wallet was
 * started.
 */
#include "toolfixture.h"

#include "places.h"
#include "resultchannel.h"
#include "safedir.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <QSet>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace toolfixture {

using namespace testsupport;

// Hides what lies at the mount point under an empty tmpfs, except the top-level entries holding
// the build, the sources or the current directory. With mount point /tmp and a build in
// /tmp/work/bin, "work" is kept and bound back whole. After a false return the tmpfs may still be
// mounted, as nothing here unmounts it.
bool mountEmptyTmpfs(const QString &mountPoint, const char *options)
{
    const QByteArray point = QFile::encodeName(mountPoint);
    // The build and source trees may lie below the mount point (a checkout
    // in /tmp or /home): they are bound back from the directory underneath.
    QSet<QString> keep;
    for (const QString &path : {binDir(), sourceDir(), QDir::currentPath()}) {
        const QString absolute = QFileInfo(path).absoluteFilePath();
        // The added slash keeps /tmpfiles from counting as below /tmp; the set makes several paths
        // under one top entry a single bind.
        if (absolute.startsWith(mountPoint + QLatin1Char('/')))
            keep.insert(absolute.mid(mountPoint.size() + 1).section(QLatin1Char('/'), 0, 0));
    }
    // Opened before the mount, since afterwards the path leads to the tmpfs; the descriptor still
    // names the covered directory, and /proc/self/fd turns it into a source path for the binds.
    const int underneath = ::open(point.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (underneath < 0)
        return false;
    bool ok = ::mount("tmpfs", point.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    for (const QString &top : keep) {
        const QString target = mountPoint + QLatin1Char('/') + top;
        const QByteArray source = "/proc/self/fd/" + QByteArray::number(underneath) + '/' + QFile::encodeName(top);
        ok = ok && QDir().mkpath(target)
             && ::mount(source.constData(), QFile::encodeName(target).constData(), nullptr,
                        MS_BIND | MS_REC, nullptr) == 0;
    }
    ::close(underneath);
    return ok;
}

// Needs root. The process leaves its old IPC and mount namespaces for good, and programs it starts
// later inherit the new ones, so System V segments and mounts made by the tests stay out of the
// host's.
bool isolateResultChannel()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWIPC | CLONE_NEWNS) != 0)
        return false;
    // Private mounts first, so the new /tmp stays in this namespace; root's
    // reports go to a folder of this namespace's own as well.
    const QString rootReports = platform::ipcPlace().rootFolder;
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
           && mountEmptyTmpfs(QStringLiteral("/tmp"), "mode=1777")
           && (rootReports.isEmpty()
               || (QDir().mkpath(rootReports) && mountEmptyTmpfs(rootReports, "mode=0755")));
}

// ok becomes false when the program cannot start, runs over 30 seconds, crashes or exits with
// another code than 0. The output is returned in those cases too, so an empty result alone proves
// nothing.
QByteArray commandOutput(const QString &program, const QStringList &arguments, bool *ok,
                         const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    const bool done = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                      && process.exitCode() == 0;
    if (ok)
        *ok = done;
    return process.readAllStandardOutput().trimmed();
}

// The caller sets account.name; an existing account of that name is reused. The outcome of useradd
// is not looked at directly: if the account is still unknown, id prints nothing, toUInt() gives 0,
// and uid 0 is refused below. That also keeps root from being taken as the account.
bool throwAwayAccount(ThrowAwayAccount &account)
{
    bool known = false;
    commandOutput("id", {"-u", account.name}, &known);
    if (!known)
        commandOutput("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                  account.name});
    account.uid = commandOutput("id", {"-u", account.name}).toUInt();
    account.gid = commandOutput("id", {"-g", account.name}).toUInt();
    const passwd *entry = account.uid ? ::getpwuid(account.uid) : nullptr;
    if (!entry || !entry->pw_dir)
        return false;
    account.home = QFile::decodeName(entry->pw_dir);
    return true;
}

// Returns an empty string on success, otherwise the reason. A missing /home/x is made on a tmpfs
// over /home, which hides the other homes in this mount namespace; a home directly below / is
// refused, because the tmpfs would cover the whole root.
QString provideHome(const ThrowAwayAccount &account)
{
    if (QFileInfo(account.home).isDir())
        return QString();
    const QString parent = QFileInfo(account.home).absolutePath();
    if (parent == "/" || !QFileInfo(parent).isDir())
        return "cannot give " + account.name + " its home " + account.home;
    if (!mountEmptyTmpfs(parent, "mode=755") || !QDir().mkpath(account.home))
        return "cannot mount a tmpfs over " + parent;
    return QString();
}

// Maps relative paths to contents, so comparing two trees shows added, removed and altered files
// but not changed modes or times. A link to a directory is listed as "<dir>" and not descended
// into.
Tree snapshot(const QString &root)
{
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        tree.insert(relative, it.fileInfo().isDir() ? QByteArray("<dir>") : readFile(path));
    }
    return tree;
}

bool ToolSandbox::prepare(bool installTool)
{
    toolProgram = installTool ? toolPath() : programDir() + QStringLiteral("/ZEVUpTool.exe");
    // As in a real profile, where only the last level is ever made.
    return sandbox.isValid() &&
           QDir().mkpath(sandbox.home() + QStringLiteral("/AppData/Roaming")) &&
           (!installTool || sandbox.installProgram(QStringLiteral("ZEVUpTool.exe"))) &&
           writeRecorder(walletProgram(), sandbox.path(QStringLiteral("wallet-starts.txt")));
}

QString ToolSandbox::toolPath() const
{
    return sandbox.walletDir() + QStringLiteral("/ZEVUpTool.exe");
}

QString ToolSandbox::walletProgram() const
{
    return sandbox.walletDir() + QStringLiteral("/ZEVCOINWallet.exe");
}

QString ToolSandbox::stateFile() const
{
    return sandbox.walletDir() + QStringLiteral("/version.ini");
}

QString ToolSandbox::listFile() const
{
    return sandbox.stagingDir() + QStringLiteral("/update_file_index.json");
}

// Joins the parts as they are, so a name with ".." stays that way in the path; writeList() cleans
// it before reading.
QString ToolSandbox::stagedPath(const QString &version, const QString &fileName) const
{
    return sandbox.stagingDir() + QLatin1Char('/') + version + QLatin1Char('/') + fileName;
}

bool ToolSandbox::writeWallet(const QMap<QString, QByteArray> &files) const
{
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (!writeFile(sandbox.walletDir() + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

bool ToolSandbox::stage(const QString &version, const QMap<QString, QByteArray> &files) const
{
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (!writeFile(stagedPath(version, it.key()), it.value()))
            return false;
    }
    return true;
}

// Call stage() first, as the digests are taken from the files on disk at this moment. The names go
// into the list unchanged, whatever was done to them for the lookup.
bool ToolSandbox::writeList(const QString &version, const QStringList &fileNames) const
{
    QJsonArray files;
    for (const QString &name : fileNames) {
        // The digest of what is staged, as the updater lists it; a name
        // with nothing staged gets the digest of no bytes. A name with a NUL
        // is read where a system call would read it.
        const QByteArray digest = QCryptographicHash::hash(
            readFile(QDir::cleanPath(stagedPath(version, QString(name).remove(QChar(0))))),
            QCryptographicHash::Md5);
        files.append(QJsonObject{{"file_name", name},
                                 {"hash", QString::fromLatin1(digest.toHex())},
                                 {"version", "1.0.0.1"}});
    }
    const QJsonObject top{{"file_list", files}, {"version", version}};
    return writeFile(listFile(), QJsonDocument(top).toJson());
}

QStringList ToolSandbox::walletStarts() const
{
    return QString::fromUtf8(readFile(sandbox.path(QStringLiteral("wallet-starts.txt"))))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

RunResult ToolSandbox::run(const QStringList &arguments, int timeoutMs) const
{
    return runVia({}, arguments, timeoutMs);
}

// A wrapper {"a", "b"} starts "a b tool arguments". If the start fails, the default result comes
// back; on a timeout the process is killed and the result holds just the reports seen so far.
RunResult ToolSandbox::runVia(const QStringList &wrapper, const QStringList &arguments,
                              int timeoutMs) const
{
    RunResult result;
    // A privileged run writes its diagnostics into its own place.
    const QString log = platform::privateBasePath() + QLatin1Char('/')
                        + places::toolPlaceName(QFileInfo(sandbox.walletDir()).canonicalFilePath())
                        + QLatin1Char('/') + places::toolLogName;
    // A log left by an earlier run would otherwise be read as this one's.
    QFile::remove(log);
    QProcess process;
    process.setProcessEnvironment(sandbox.environment());
    process.setWorkingDirectory(sandbox.path());
    if (wrapper.isEmpty())
        process.start(toolProgram, arguments);
    else
        process.start(wrapper.first(), wrapper.mid(1) + QStringList{toolProgram} + arguments);
    if (!process.waitForStarted())
        return result;
    // The wallet's own channel, where its tool reports.
    const platform::IpcPlace place = resultchannel::walletPlace(
        QFileInfo(sandbox.walletDir()).canonicalFilePath(), resultPlace);
    // Each change from no text to a text is one report.
    QString previous;
    QElapsedTimer timer;
    timer.start();
    // The wait is also the polling interval, so a text that appears and vanishes between two polls
    // is missed.
    while (!process.waitForFinished(20)) {
        const QString text = resultchannel::readInstallResult(0, place);
        if (!text.isEmpty() && text != previous)
            result.reports.append(text);
        // Empty texts are remembered too: A, A, nothing, A counts as two reports.
        previous = text;
        if (timer.elapsed() > timeoutMs) {
            process.kill();
            process.waitForFinished();
            return result;
        }
    }
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.toolLog = readFile(log);
    QByteArray lines;
    for (const QByteArray &line : result.toolLog.split('\n')) {
        // Drops the first field up to the space; a line without one is kept whole, since indexOf()
        // gives -1 and the cut starts at 0.
        const QByteArray text = line.mid(line.indexOf(' ') + 1);
        if (!line.isEmpty() && !text.startsWith("ZEVUpTool ") &&
            !text.startsWith("tool log shared with account"))
            lines += text + '\n';
    }
    result.diagnostics = process.readAllStandardError() + lines;
    return result;
}

} // namespace toolfixture
