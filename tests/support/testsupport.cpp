/*
 * Gives tests their files, a separate directory tree and the means to run the programs in it. A
 * Sandbox makes the directories and supplies the environment; installProgram() has to put
 * ZEVUpdate.exe into the wallet directory before runWalletUpdater() can start it. That run ends in
 * finishProgramRun(), which turns the process into an exit code and a log. File helpers report
 * failure by false or by empty bytes, so callers must check what they get.
 */
#include "testsupport.h"

#include "filedigest.h"
#include "places.h"
#include "safedir.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace testsupport {

QString binDir()
{
    return QStringLiteral(ZEV_BIN_DIR);
}

QString programDir()
{
    return QStringLiteral(ZEV_TEST_BUILD_DIR);
}

QString sourceDir()
{
    return QStringLiteral(ZEV_SOURCE_DIR);
}

QProcessEnvironment programEnvironment(const QString &home, const QString &runtimeDir)
{
    // Starts empty rather than as a copy of the test's environment, so a variable a program needs
    // has to be inserted here or by the caller.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // A loopback default, so a program started without a base URL of its own asks this machine;
    // runWalletUpdater() replaces it.
    env.insert(QStringLiteral("ZEV_UPDATE_BASE_URL"),
               QStringLiteral("http://127.0.0.1:9/download/update/"));
    return env;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // The result of mkpath() can be ignored: if the folder is missing, open() fails and reports
    // it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Cleaned as mkpath cleaned it: a ".." may lead past a folder not made yet.
    QFile file(QDir::cleanPath(path));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened and an empty file give the same result.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Tree readTree(const QString &dir)
{
    Tree tree;
    // System adds broken links, which readFile() turns into entries with empty bytes. Empty
    // folders leave no entry, and links to folders are not descended into.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // With "/t/w" as `dir`, the file "/t/w/a/b.txt" gets the key "a/b.txt", the form
        // writeTree() takes.
        tree.insert(QDir(dir).relativeFilePath(path), readFile(path));
    }
    return tree;
}

bool writeTree(const QString &dir, const Tree &tree)
{
    // Files already in `dir` but not in the tree stay. A failure leaves the files written so far
    // in place.
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (!writeFile(dir + '/' + it.key(), it.value()))
            return false;
    }
    return true;
}

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

ProgramRun runWalletUpdater(const Sandbox &sandbox, const QString &baseUrl,
                            const QStringList &arguments)
{
    QProcessEnvironment env = sandbox.environment();
    env.insert(QStringLiteral("ZEV_UPDATE_BASE_URL"), baseUrl);
    QProcess updater;
    updater.setProcessEnvironment(env);
    updater.start(sandbox.walletDir() + QStringLiteral("/ZEVUpdate.exe"), arguments);
    return finishProgramRun(updater);
}

ProgramRun finishProgramRun(QProcess &process)
{
    ProgramRun run;
    // A program that never started also lands here, so its exit code stays -1, as it does after a
    // crash or a timeout.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    // Read after the end in each case, so a killed program's output is kept too. The log is
    // standard error alone, and a caller that forwards that channel gets an empty one.
    run.log = process.readAllStandardError();
    return run;
}

bool runPublisher(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess publisher;
    // An empty environment stands for none given: the publisher then inherits the test's own.
    if (!environment.isEmpty())
        publisher.setProcessEnvironment(environment);
    publisher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    publisher.start(binDir() + QStringLiteral("/zev-publish"), arguments);
    return publisher.waitForFinished(120000) && publisher.exitStatus() == QProcess::NormalExit &&
           publisher.exitCode() == 0;
}

QStringList installedUpdaterOptions(const QString &walletDir)
{
    // Published with the release, so that a signed manifest carries its size
    // and SHA-256 as it must.
    return {QStringLiteral("--updater"), walletDir + QStringLiteral("/ZEVUpdate.exe"),
            QStringLiteral("--force")};
}

bool copyExecutable(const QString &from, const QString &to)
{
    // QFile::copy() refuses to overwrite, so an older target has to go first. The result is
    // ignored because there may be none.
    QFile::remove(to);
    return QFile::copy(from, to) && QFile::setPermissions(to, QFile::permissions(from));
}

bool writeRecorder(const QString &scriptPath, const QString &recordPath)
{
    // The script's own path is recorded before its arguments: a start with "-a b" appends three
    // lines. printf with a fixed format keeps leading dashes and backslashes as they are. The
    // record path stands in single quotes, so it must not contain one.
    const QByteArray script = "#!/bin/sh\n"
                              "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                              recordPath.toUtf8() + "'\n";
    QFile::remove(scriptPath); // may be a program that is running
    return writeFile(scriptPath, script) &&
           QFile::setPermissions(scriptPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther);
}

Sandbox::Sandbox()
{
    for (const char *dir : {"home", "run", "wallet"})
        QDir(root.path()).mkpath(QLatin1String(dir));
    // A runtime directory is meant for its owner alone, while mkpath() leaves the mode to the
    // umask.
    QFile::setPermissions(runtimeDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString Sandbox::path(const QString &relative) const
{
    // No trailing slash for an empty argument, so the root can serve as a base for relative paths.
    return relative.isEmpty() ? root.path() : root.path() + QLatin1Char('/') + relative;
}

bool Sandbox::installProgram(const QString &exeName, const QString &fromDir)
{
    return copyExecutable(fromDir + QLatin1Char('/') + exeName,
                          walletDir() + QLatin1Char('/') + exeName);
}

bool Sandbox::isLogPath(const QString &relative) const
{
    // Here `log` is "home/.local/state/zev-update". "home/.local" matches as a folder above it;
    // the added slash keeps "home/.loc" and "home/.local/state/zev-update2" out.
    const QString log = QDir(path()).relativeFilePath(logDir());
    return relative == log || relative.startsWith(log + QLatin1Char('/')) ||
           log.startsWith(relative + QLatin1Char('/'));
}

QString Sandbox::backupDir() const
{
    // The folder name is derived from the path with links resolved. canonicalFilePath() is empty
    // for a missing path, so the wallet directory must still exist.
    const QString wallet = QFileInfo(walletDir()).canonicalFilePath();
    return platform::privateBasePath() + QLatin1Char('/') + places::toolPlaceName(wallet) +
           QStringLiteral("/files");
}

QVariant stateValue(const Sandbox &sandbox, const QString &key)
{
    // A missing file or key gives an invalid QVariant.
    return QSettings(sandbox.walletDir() + QLatin1Char('/') + places::stateFileName,
                     QSettings::IniFormat)
        .value(key);
}

} // namespace testsupport
