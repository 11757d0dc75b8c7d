// The road a Linux user takes: the updater runs as an ordinary account,
// pkexec asks a real polkitd (on a private system bus) whether that account
// may run the install tool of a wallet folder that only root may change
// under our own action, and the tool, once allowed, installs, reports "succ"
// and starts the wallet as the account on the account's X display. A wallet
// folder the account owns gets the tool with the account's own rights:
// pkexec would run whatever the account put at the tool's path.
#include "nginxserver.h"
#include "outcome.h"
#include "privatedisplay.h"
#include "testsupport.h"
#include "places.h"
#include "safedir.h"
#include "toolfixture.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const char throwAwayUser[] = "zevtest";
const char actionId[] = "org.zevcoin.wallet.update";
const char declinedLine[] = "pkexec: the elevation was declined or could not be authenticated";

bool runCommand(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (output)
        *output = process.readAllStandardOutput().trimmed();
    return ok;
}

QString stateValue(const QString &walletDir, const QString &key)
{
    return QSettings(walletDir + "/version.ini", QSettings::IniFormat).value(key).toString();
}

// Processes that run as `uid` with `place` on their command line (the
// updater, the watcher that stays pkexec's parent, the wallet). Other tests
// may run programs as the same account meanwhile.
QStringList processesOf(uint uid, const QString &place)
{
    QStringList found;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        if (pid.toUInt() == 0)
            continue;
        if (!readFile("/proc/" + pid + "/cmdline").contains(place.toUtf8()))
            continue;
        const QList<QByteArray> lines = readFile("/proc/" + pid + "/status").split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith("Uid:") && line.simplified().split(' ').value(1).toUInt() == uid)
                found << pid + ' ' + QString::fromUtf8(readFile("/proc/" + pid + "/comm")).trimmed();
        }
    }
    return found;
}

// A mount of its own over `path` in this test's mount namespace.
bool mountTmpfs(const QString &path, const char *options)
{
    return QDir().mkpath(path)
           && ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                      options) == 0;
}

// A system bus and polkitd of this test's own. The bus listens where pkexec
// and polkitd look for it, on a mount that only this test sees; polkit reads
// its actions and rules from mounts of the test's own as well.
class PrivatePolkit
{
public:
    ~PrivatePolkit()
    {
        stopProcess(polkitd);
        stopProcess(bus);
    }

    bool start()
    {
        const QString actionsDir = "/usr/share/polkit-1/actions";
        // The machine's actions stay (pkexec's own among them), beside ours.
        for (const QString &name : QDir(actionsDir).entryList({"*.policy"}, QDir::Files))
            machineActions.insert(name, readFile(actionsDir + '/' + name));
        if (!mountTmpfs("/run/dbus", "mode=755") || !mountTmpfs(actionsDir, "mode=755")
            || !mountTmpfs("/etc/polkit-1/rules.d", "mode=755")
            || !mountTmpfs("/usr/share/polkit-1/rules.d", "mode=755"))
            return false;
        if (!writeTree(actionsDir, machineActions))
            return false;
        const QString config = dir.filePath("system-bus.conf");
        writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                          "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n  <type>system</type>\n"
                          "  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                          "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
                          "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n");
        bus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bus.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile"});
        return bus.waitForStarted()
               && waitFor([] { return QFileInfo::exists("/run/dbus/system_bus_socket"); });
    }

    // Our action, naming `toolPath` as the program it stands for.
    bool installAction(const QString &toolPath)
    {
        QByteArray policy = readFile(sourceDir() + "/resources/org.zevcoin.wallet.update.policy.in");
        policy.replace("@ZEV_INSTALLED_TOOL@", toolPath.toUtf8());
        return policy.contains(toolPath.toUtf8())
               && writeFile(QString("/usr/share/polkit-1/actions/%1.policy").arg(actionId), policy);
    }

    // Restarts polkitd with only this rule.
    bool useRule(const QByteArray &javaScript)
    {
        stopProcess(polkitd);
        if (!writeFile("/etc/polkit-1/rules.d/50-zevtest.rules", javaScript))
            return false;
        polkitd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        polkitd.setStandardOutputFile(QProcess::nullDevice());
        polkitd.start("/usr/lib/polkit-1/polkitd", {"--no-debug"});
        return polkitd.waitForStarted() && waitFor([] {
                   QByteArray answer;
                   runCommand("dbus-send", {"--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                            "/", "org.freedesktop.DBus.NameHasOwner",
                                            "string:org.freedesktop.PolicyKit1"},
                              &answer);
                   return answer.endsWith("boolean true");
               });
    }

private:
    static void stopProcess(QProcess &process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    QTemporaryDir dir;
    Tree machineActions;
    QProcess bus;
    QProcess polkitd;
};

} // namespace

class TestPkexecRoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void grantedInstallReachesTheUser();
    void deniedInstallChangesNothing();
    void userWalletNeverElevated();

private:
    // A wallet at release 1, release 2 on the server. The wallet folder is
    // root's (the tool installed beside the updater, as the package does),
    // or with `userOwnsWallet` the account's.
    bool prepare(bool userOwnsWallet = false);
    struct Run
    {
        int exitCode = -1;
        QByteArray diagnostics;
    };
    // Runs the updater as the account, as the account's session starts it.
    Run runUpdater(const QStringList &arguments, int timeoutMs, bool sigchldIgnored = false);

    uint uid = 0;
    uint gid = 0;
    QString home;
    PrivatePolkit *polkit = nullptr;
    PrivateDisplay *display = nullptr;
    QTemporaryDir *sessionDir = nullptr;
    Sandbox *sandbox = nullptr;
    NginxServer *server = nullptr;
    QString walletRecord;
    QString config;
    Tree release1;
    Tree release2;
};

void TestPkexecRoad::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root: starts a system bus and polkitd, and runs the updater as zevtest");
    for (const char *program : {"/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon",
                                "/usr/bin/Xvfb", "/usr/bin/xauth", "/usr/bin/xdpyinfo", "/usr/bin/setpriv"}) {
        if (!QFileInfo(program).isExecutable())
            QSKIP(qPrintable(QString("needs %1 (scripts/deps.sh installs it)").arg(program)));
    }
    // Everything below happens in mounts of this test's own: the machine's
    // bus, polkit files and /home stay as they are.
    if (!toolfixture::isolateResultChannel())
        QSKIP("needs a mount namespace of its own");
    QByteArray text;
    if (!runCommand("id", {"-u", throwAwayUser}))
        runCommand("useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", throwAwayUser});
    QVERIFY(runCommand("id", {"-u", throwAwayUser}, &text));
    uid = text.toUInt();
    QVERIFY(runCommand("id", {"-g", throwAwayUser}, &text));
    gid = text.toUInt();
    QVERIFY(uid != 0);
    QVERIFY(runCommand("getent", {"passwd", throwAwayUser}, &text));
    // The tool finds the staged update below the home the account database names.
    home = QString::fromUtf8(text.split(':').value(5));
    QVERIFY(home.startsWith('/') && home.count('/') >= 2);
    QVERIFY(toolfixture::mountEmptyTmpfs(QFileInfo(home).absolutePath(), "mode=755"));

    polkit = new PrivatePolkit;
    QVERIFY(polkit->start());
    sessionDir = new QTemporaryDir;
    QVERIFY(QFile::setPermissions(sessionDir->path(), QFile::permissions(sessionDir->path())
                                                          | QFileDevice::ExeOther | QFileDevice::ReadOther));
    display = new PrivateDisplay;
    QVERIFY(display->start(sessionDir->filePath("Xauthority")));
    QVERIFY(::chown(QFile::encodeName(sessionDir->filePath("Xauthority")).constData(), uid, gid) == 0);
}

void TestPkexecRoad::cleanupTestCase()
{
    delete display;
    delete sessionDir;
    delete polkit;
}

void TestPkexecRoad::init()
{
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home + "/AppData/Roaming"));
    sandbox = new Sandbox;
    server = new NginxServer;
}

void TestPkexecRoad::cleanup()
{
    delete server;
    delete sandbox;
}

bool TestPkexecRoad::prepare(bool userOwnsWallet)
{
    walletRecord = sandbox->path("wallet-starts.txt");
    config = sandbox->path("wallet.ini");
    if (!writeFile(config, "[settings]\nlanguage=English\n"))
        return false;
    // The stand-in wallet notes who it runs as, what it got of the session,
    // and whether it could use the X display.
    const QString walletExe = sandbox->walletDir() + "/ZEVCOINWallet.exe";
    const QByteArray wallet = "#!/bin/sh\n"
                              "{ id -u; printf '%s\\n' \"$HOME\" \"$DISPLAY\" \"$XAUTHORITY\" "
                              "\"$WAYLAND_DISPLAY\" \"$XDG_RUNTIME_DIR\" \"$DBUS_SESSION_BUS_ADDRESS\";\n"
                              "  if xdpyinfo >/dev/null 2>&1; then echo 'display used'; "
                              "else echo 'no display'; fi; } >> '"
                              + walletRecord.toUtf8() + "'\n";
    if (!writeFile(walletExe, wallet) || !QFile::setPermissions(walletExe, QFile::permissions(walletExe) | QFileDevice::ExeOwner | QFileDevice::ExeOther | QFileDevice::ReadOther)
        || !sandbox->installProgram("ZEVUpdate.exe") || !sandbox->installProgram("ZEVUpTool.exe"))
        return false;
    release1 = {{"ZEVCOINWallet.exe", wallet}, {"wallet.dll", "release 1 library"},
                {"plugins/codec.dll", "release 1 codec"}};
    release2 = {{"ZEVCOINWallet.exe", wallet}, {"wallet.dll", "release 2 library, longer"},
                {"plugins/codec.dll", "release 2 codec"}, {"plugins/new/extra.dat", QByteArray(70000, 'z')}};
    if (!writeTree(sandbox->walletDir(), release1))
        return false;
    QSettings state(sandbox->walletDir() + "/version.ini", QSettings::IniFormat);
    state.setValue("version", "1");
    state.sync();

    const QString releaseDir = sandbox->path("release2");
    if (!writeTree(releaseDir, release2) || !server->start())
        return false;
    if (!runPublisher(QStringList{"--release", "2", "--base-url", server->url("/download/update/"),
                                  "--files-url", server->url("/download/update/files/")}
                      + installedUpdaterOptions(sandbox->walletDir())
                      + QStringList{releaseDir, server->root() + "/download/update"}))
        return false;

    // The account owns its records and, when asked, its wallet directory
    // (the updater then writes the tool out there); the sandbox itself is
    // only passed through, and stays root's beneath a root wallet.
    const QString account = QString("%1:%2").arg(uid).arg(gid);
    QFile::setPermissions(sandbox->path(), QFile::permissions(sandbox->path()) | QFileDevice::ExeOther);
    // The wallet, run as the account, adds to its record.
    if (!writeFile(walletRecord, ""))
        return false;
    return runCommand("chown", {"-R", account, sandbox->runtimeDir(), config, home, walletRecord})
           && (!userOwnsWallet || runCommand("chown", {"-R", account, sandbox->walletDir(), sandbox->path()}))
           && polkit->installAction(sandbox->walletDir() + "/ZEVUpTool.exe");
}

TestPkexecRoad::Run TestPkexecRoad::runUpdater(const QStringList &arguments, int timeoutMs,
                                               bool sigchldIgnored)
{
    QProcessEnvironment env = programEnvironment(home, sandbox->runtimeDir());
    env.insert("ZEV_UPDATE_BASE_URL", server->url("/download/update/"));
    env.insert("DISPLAY", display->display());
    env.insert("XAUTHORITY", sessionDir->filePath("Xauthority"));
    env.insert("WAYLAND_DISPLAY", "wayland-zev");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sandbox->runtimeDir() + "/bus");
    QProcess updater;
    updater.setProcessEnvironment(env);
    QStringList command{"--reuid=" + QString::number(uid), "--regid=" + QString::number(gid),
                        "--init-groups", "--"};
    const QString program = sandbox->walletDir() + "/ZEVUpdate.exe";
    if (sigchldIgnored)
        command << "perl" << "-e" << R"($SIG{CHLD} = "IGNORE"; exec @ARGV or die)";
    updater.start("setpriv", command << program << arguments);
    Run run;
    if (!updater.waitForFinished(timeoutMs)) {
        updater.kill();
        updater.waitForFinished();
    } else if (updater.exitStatus() == QProcess::NormalExit) {
        run.exitCode = updater.exitCode();
    }
    run.diagnostics = updater.readAllStandardError();
    return run;
}

void TestPkexecRoad::grantedInstallReachesTheUser()
{
    QVERIFY(prepare());
    // Granted for our action only: a start under pkexec's generic action
    // would be refused.
    QVERIFY(polkit->useRule(QByteArray("polkit.addRule(function(action, subject) {\n"
                                       "  if (subject.user == \"") + throwAwayUser + "\")\n"
                            "    return action.id == \"" + actionId + "\" ? polkit.Result.YES : polkit.Result.NO;\n"
                            "});\n"));
    const Run download = runUpdater({"download", config}, 60000);
    QCOMPARE(download.exitCode, int(Outcome::Staged));
    QVERIFY2(!download.diagnostics.contains("pkexec"), download.diagnostics.constData()); // nothing staged yet
    QVERIFY(QFile::exists(home + "/AppData/Roaming/ZEVUpdate/update_file_index.json"));

    // Started with SIGCHLD ignored, as some launchers leave it.
    const Run install = runUpdater({"install", config}, 90000, true);
    QVERIFY2(install.exitCode == int(Outcome::Installed), install.diagnostics.constData());
    QVERIFY2(install.diagnostics.contains(
                 "showTrayMessage()  \"Hint\" \"wallet update success, please wait, starting ...\""),
             install.diagnostics.constData());

    Tree installed = readTree(sandbox->walletDir());
    for (const char *name : {"ZEVUpdate.exe", "ZEVUpTool.exe", "version.ini"})
        installed.remove(name);
    QCOMPARE(installed, release2);
    QCOMPARE(stateValue(sandbox->walletDir(), "version"), QStringLiteral("2"));
    QVERIFY(!QFile::exists(home + "/AppData/Roaming/ZEVUpdate"));

    // The account may read what the tool did for it, named after its wallet,
    // and may not change it.
    const QString wallet = QFileInfo(sandbox->walletDir()).canonicalFilePath();
    const QStringList shared =
        QDir(platform::sharedLogBasePath())
            .entryList({"*." + places::toolPlaceName(wallet).left(8) + ".log"}, QDir::Files);
    QCOMPARE(shared.size(), 1);
    const QString sharedLog = platform::sharedLogBasePath() + '/' + shared.first();
    QVERIFY2(shared.first().contains(QFileInfo(wallet).fileName()), qPrintable(shared.first()));
    const auto asAccount = [&](const QString &script) {
        QProcess process;
        process.start("setpriv", {"--reuid", QString::number(uid), "--regid", QString::number(gid),
                                  "--init-groups", "sh", "-c", script, "sh", sharedLog});
        process.waitForFinished(30000);
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
                   ? process.readAllStandardOutput()
                   : QByteArray();
    };
    const QByteArray read = asAccount(R"(cat "$1")");
    QVERIFY2(read.contains("installed release \"2\""), read.constData());
    QVERIFY(read.contains("for the wallet in \"" + wallet.toUtf8() + '"'));
    QVERIFY(asAccount(R"(echo forged >> "$1" && echo written)").isEmpty());
    QVERIFY(!readFile(sharedLog).contains("forged"));
    QFileInfo info(sharedLog);
    QCOMPARE(info.ownerId(), 0u);
    QCOMPARE(info.permissions() & 0x0007, QFileDevice::Permissions()); // nothing for others

    // The wallet runs as the account, on the account's display.
    const QStringList expected{QString::number(uid), home, display->display(),
                               sessionDir->filePath("Xauthority"), "wayland-zev", sandbox->runtimeDir(),
                               "unix:path=" + sandbox->runtimeDir() + "/bus", "display used"};
    const auto recorded = [&] { return QString::fromUtf8(readFile(walletRecord)).split('\n', Qt::SkipEmptyParts); };
    QVERIFY2(waitFor([&] { return recorded().size() >= expected.size(); }, 20000),
             qPrintable(recorded().join(" | ")));
    QCOMPARE(recorded(), expected);
    // Nothing of the account's stays behind: not the watcher that stayed
    // pkexec's parent, even when it inherited SIGCHLD ignored.
    QVERIFY2(waitFor([&] { return processesOf(uid, sandbox->path()).isEmpty(); }, 20000), qPrintable(processesOf(uid, sandbox->path()).join(", ")));
}

// Refused: the tool never runs, and the updater ends at once, on pkexec's
// exit status, not after its polls: it says why nothing happened, shows
// the failure notice and starts the wallet again as the account.
void TestPkexecRoad::deniedInstallChangesNothing()
{
    QVERIFY(prepare());
    QVERIFY(polkit->useRule(QByteArray("polkit.addRule(function(action, subject) {\n"
                                       "  if (subject.user == \"") + throwAwayUser + "\")\n"
                            "    return polkit.Result.NO;\n});\n"));
    QCOMPARE(runUpdater({"download", config}, 60000).exitCode, int(Outcome::Staged));
    const QString staging = home + "/AppData/Roaming/ZEVUpdate";
    const Tree staged = readTree(staging);
    QVERIFY(staged.contains("update_file_index.json"));

    // Well within the 120 polls that a run without a word would wait.
    QElapsedTimer took;
    took.start();
    const Run install = runUpdater({"install", config}, 60000);
    qInfo("declined install ended after %lld ms", took.elapsed());
    QVERIFY2(install.exitCode == int(Outcome::NoInstallReport), install.diagnostics.constData());
    QCOMPARE(install.diagnostics.count(declinedLine), 1);
    // 126 declined or dismissed, 127 not authorised.
    QVERIFY2(install.diagnostics.contains("install tool not run: the elevation was declined or could "
                                          "not be had, pkexec ended 12"),
             install.diagnostics.constData());
    QVERIFY2(install.diagnostics.contains(
                 R"(showTrayMessage()  "Hint" "wallet update failed, please wait, starting ...")"),
             install.diagnostics.constData());

    Tree wallet = readTree(sandbox->walletDir());
    for (const char *name : {"ZEVUpdate.exe", "ZEVUpTool.exe", "version.ini"})
        wallet.remove(name);
    QCOMPARE(wallet, release1);
    QCOMPARE(readTree(staging), staged);
    QVERIFY(waitFor([&] { return readFile(walletRecord).startsWith(QByteArray::number(uid) + '\n'); }, 20000));
    QVERIFY(waitFor([&] { return processesOf(uid, sandbox->path()).isEmpty(); }, 20000));
}

// The account's own wallet folder: polkit would allow our action, and the
// account swaps the tool for a program of its own while the install starts.
// The tool is never elevated: whichever program runs, it runs as the
// account, and the real one installs with the account's rights.
void TestPkexecRoad::userWalletNeverElevated()
{
    QVERIFY(prepare(true));
    QVERIFY(polkit->useRule(QByteArray("polkit.addRule(function(action, subject) {\n"
                                       "  if (subject.user == \"") + throwAwayUser + "\")\n"
                            "    return polkit.Result.YES;\n});\n"));
    QCOMPARE(runUpdater({"download", config}, 60000).exitCode, int(Outcome::Staged));

    // The account's program notes who runs it, then hands on to a copy of
    // the real tool in the same folder.
    const QString wallet = sandbox->walletDir();
    const QString ranAs = home + "/ran-as.txt";
    QVERIFY(copyExecutable(programDir() + "/ZEVUpTool.exe", wallet + "/.real-tool"));
    QVERIFY(writeFile(home + "/swapped-tool", "#!/bin/sh\nid -u >> '" + ranAs.toUtf8() + "'\n"
                                             "exec '" + wallet.toUtf8() + "/.real-tool' \"$@\"\n"));
    QVERIFY(runCommand("chmod", {"0755", home + "/swapped-tool"}));
    QVERIFY(runCommand("chown", {"-R", QString("%1:%2").arg(uid).arg(gid), wallet, home}));
    QProcess swapper;
    swapper.start("setpriv", {"--reuid=" + QString::number(uid), "--regid=" + QString::number(gid),
                              "--init-groups", "/bin/sh", "-c",
                              "while :; do cp \"$0\" \"$1/.swap\" && mv -f \"$1/.swap\" "
                              "\"$1/ZEVUpTool.exe\"; done",
                              home + "/swapped-tool", wallet});
    QVERIFY(swapper.waitForStarted());
    // With SIGCHLD ignored, as some launchers leave it: the unelevated
    // tool's end is still seen when it comes, not at once.
    const Run install = runUpdater({"install", config}, 60000, true);
    swapper.kill();
    swapper.waitForFinished();

    const QStringList runs = QString::fromUtf8(readFile(ranAs)).split('\n', Qt::SkipEmptyParts);
    qInfo("the swapped program ran %d times, as %s", int(runs.size()), qPrintable(runs.join(' ')));
    QVERIFY2(!runs.contains("0"), "root ran the account's program");
    QVERIFY2(!install.diagnostics.contains("pkexec:") && !install.diagnostics.contains("pkexec ended"),
             install.diagnostics.constData());
    QVERIFY2(install.diagnostics.contains("install tool started unelevated"),
             install.diagnostics.constData());
    // A swap that lands just as the real tool starts leaves it unable to
    // name its own folder: it fails, and says so at once.
    if (runs.isEmpty() && install.exitCode == int(Outcome::InstallFailed)) {
        qInfo("the swap replaced the real tool as it started");
        QVERIFY(waitFor([&] { return processesOf(uid, sandbox->path()).isEmpty(); }, 20000));
        return;
    }
    QVERIFY2(install.exitCode == int(Outcome::Installed), install.diagnostics.constData());
    Tree installed = readTree(wallet);
    for (const char *name : {"ZEVUpdate.exe", "ZEVUpTool.exe", "version.ini", ".real-tool", ".swap"})
        installed.remove(name);
    QCOMPARE(installed, release2);
    QCOMPARE(QFileInfo(wallet + "/wallet.dll").ownerId(), uid);
    QVERIFY(waitFor([&] { return processesOf(uid, sandbox->path()).isEmpty(); }, 20000));
}

QTEST_GUILESS_MAIN(TestPkexecRoad)
#include "tst_pkexecroad.moc"
