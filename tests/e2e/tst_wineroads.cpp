// The cross-built Windows programs (scripts/build-windows.sh) on the roads a
// Windows user meets, under wine: a throw-away wine prefix on a private Xvfb
// display with wine's own desktop and tray, nginx on 127.0.0.1 serving a
// release published and signed by zev-publish, a stand-in wallet that
// records its starts. The updater stages into the prefix user's %APPDATA%,
// shows its notice in the tray, writes out the install tool and starts it;
// the tool installs and reports through the named file mapping; the wallet
// starts again.
//
// Wine has no integrity levels, no enforced access lists and no UAC prompt;
// every folder is its one user's, so the updater starts the tool unelevated,
// as on Windows for a wallet folder its user may write. Wine also gives every
// process an elevated token, which on Windows only a "runas" start has: the
// test builds take theirs as a plain start's (tests/windowsroads). What the
// roads show is everything else the programs do on Windows.
#include "nginxserver.h"
#include "privatedisplay.h"
#include "testsupport.h"
#include "xwdimage.h"

#include "fileversion.h"
#include "outcome.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

using namespace testsupport;

namespace {

// The blue of the tray icon's disc (resources/ZEV.ico).
const QRgb iconBlue = qRgb(0x1f, 0x7a, 0xc9);
const QByteArray readyNotice =
    R"(showTrayMessage()  "Hint" "new version, auto update after close")";
const QByteArray doneNotice =
    R"(showTrayMessage()  "Hint" "wallet update success, please wait, starting ...")";
const QByteArray failedNotice =
    R"(showTrayMessage()  "Hint" "wallet update failed, please wait, starting ...")";

QString windowsBuildDir()
{
    const QString dir = qEnvironmentVariable("ZEV_WINDOWS_BUILD_DIR");
    return dir.isEmpty() ? QStringLiteral(ZEV_WINDOWS_BUILD_DIR) : dir;
}

QString windowsBin(const QString &relative)
{
    return windowsBuildDir() + QStringLiteral("/bin/") + relative;
}

bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) < 24 && qAbs(qGreen(a) - qGreen(b)) < 24 &&
           qAbs(qBlue(a) - qBlue(b)) < 24;
}

// The DLLs a Windows installation brings itself, in lower case.
// The messages of wine's "OutputDebugStringA" lines, unescaped, one per line.
// Each read ends at a line's end: wine writes a message's line whole.
QByteArray debugStrings(const QByteArray &wineLog)
{
    static const QByteArray marker = ":OutputDebugStringA \"";
    QByteArray messages;
    for (const QByteArray &line : wineLog.split('\n')) {
        const int start = line.indexOf(marker);
        const int end = line.lastIndexOf('"');
        if (start < 0 || end <= start + marker.size() - 1)
            continue;
        const QByteArray text = line.mid(start + marker.size(), end - start - marker.size());
        for (int i = 0; i < text.size(); ++i) {
            if (text.at(i) != '\\' || i + 1 == text.size()) {
                messages += text.at(i);
                continue;
            }
            const char next = text.at(++i);
            if (next == 'n')
                messages += '\n';
            else if (next == 'x' && i + 2 < text.size())
                messages += char(text.mid(i + 1, 2).toInt(nullptr, 16)), i += 2;
            else
                messages += next;
        }
    }
    return messages;
}

const QStringList windowsOwnDlls{
    "advapi32.dll", "bcrypt.dll",   "comdlg32.dll", "crypt32.dll",  "dnsapi.dll",  "dwmapi.dll",
    "gdi32.dll",    "imm32.dll",    "iphlpapi.dll", "kernel32.dll", "mpr.dll",     "msvcrt.dll",
    "ncrypt.dll",   "netapi32.dll", "ole32.dll",    "oleaut32.dll", "secur32.dll", "shell32.dll",
    "shlwapi.dll",  "user32.dll",   "userenv.dll",  "uxtheme.dll",  "version.dll", "winmm.dll",
    "ws2_32.dll",   "wtsapi32.dll", "setupapi.dll", "authz.dll",    "ntdll.dll",   "winspool.drv"};

} // namespace

class TestWineRoads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void importsAreWindowsOwn_data();
    void importsAreWindowsOwn();
    void versionsAgreeWithThePortableReader_data();
    void versionsAgreeWithThePortableReader();
    void optionsPrintWithoutAConsole_data();
    void optionsPrintWithoutAConsole();
    void downloadInstallRestart();
    void failedInstallRollsBack();
    void cjkWalletPathUnderWesternCodePage();
    void exclusivelyHeldFileFailsAtOnce();
    void updaterReplacesItself();
    void patchesApply();

private:
    bool makePrefix();
    QProcessEnvironment wineEnvironment() const;
    // Runs a wine command to its end; its standard output.
    QByteArray wine(const QStringList &arguments, bool *ok = nullptr, int timeoutMs = 120000);
    // The Windows path of a file below the prefix's drive C or elsewhere (Z:).
    QString windowsPath(const QString &path) const;
    // The version Windows reads from `file` (GetFileVersionInfoW, under wine).
    QString windowsVersion(const QString &file, bool *ok);
    bool prepare();
    bool publishRelease2(const QString &updater, const QStringList &options = {});
    // Runs the wallet's updater with `arguments` to its end; its log.
    // The test build's waits, or those named in `testWaits` (ZEV_TEST_WAITS);
    // with `readyShot`, the ready notice stays up for a screenshot of that
    // name.
    QByteArray runUpdater(const QStringList &arguments, int *exitCode,
                          const QString &readyShot = QString(),
                          const QString &testWaits = QString());
    QImage screenshot();
    Tree walletFiles() const;
    QString stateValue(const QString &key) const;
    QByteArray walletStarts() const;
    QByteArray withToolLog(const QByteArray &log) const;

    Sandbox *sandbox = nullptr;
    NginxServer *server = nullptr;
    QTemporaryDir wineDir;
    PrivateDisplay xserver;
    QString display;
    QString authority;
    QString prefix;
    QString appData;      // the prefix user's %APPDATA%, as a path here
    QString localAppData; // and %LOCALAPPDATA%, where the unelevated tool keeps its place
    QString walletDir;
    QString stagingDir;
    QString walletRecord;
    QString config;
    Tree release1;
    Tree release2;
};

void TestWineRoads::initTestCase()
{
    const QString hint = QStringLiteral(" (scripts/build-windows.sh builds it)");
    for (const char *program : {"ZEVUpdate.exe", "ZEVUpTool.exe", "keyed/ZEVUpdate.exe",
                                "roads/ZEVCOINWallet.exe", "roads/zevversionprobe.exe",
                                "roads/zevfileholder.exe",
                                "roads/walletlib-1.0.0.1.dll", "roads/walletlib-2.0.0.1.dll"}) {
        if (!QFile::exists(windowsBin(QLatin1String(program))))
            QSKIP(qPrintable(QStringLiteral("no Windows build: %1 is missing")
                                 .arg(windowsBin(QLatin1String(program))) +
                             hint));
    }
    for (const char *program :
         {"wine", "wineserver", "Xvfb", "xwd", "x86_64-w64-mingw32-objdump"}) {
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/deps.sh installs it)")
                                 .arg(QLatin1String(program))));
    }
    qInfo("wine cannot show Windows' rights: every process has an elevated token (the test "
          "builds take theirs as unelevated), every folder belongs to its one user, access lists "
          "are not enforced, there is no UAC prompt");
    QVERIFY(wineDir.isValid());
    authority = wineDir.path() + QStringLiteral("/Xauthority");
    QVERIFY(xserver.start(authority, {"-noreset", "-screen", "0", "1024x768x24"}));
    display = xserver.display();
    QVERIFY(makePrefix());
}

void TestWineRoads::cleanupTestCase()
{
    if (!prefix.isEmpty()) {
        QProcess kill;
        kill.setProcessEnvironment(wineEnvironment());
        kill.start("wineserver", {"-k"});
        kill.waitForFinished(30000);
    }
    xserver.stop();
}

QProcessEnvironment TestWineRoads::wineEnvironment() const
{
    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("HOME", wineDir.path());
    env.insert("WINEPREFIX", prefix);
    // No Mono or Gecko downloads; no debug chatter on the programs' stderr.
    env.insert("WINEDEBUG", "-all");
    env.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
    // Wine maps non-ASCII file names through the locale.
    env.insert("LC_ALL", "C.UTF-8");
    env.insert("DISPLAY", display);
    env.insert("XAUTHORITY", authority);
    return env;
}

QByteArray TestWineRoads::wine(const QStringList &arguments, bool *ok, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(wineEnvironment());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start("wine", arguments);
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return process.readAllStandardOutput();
}

bool TestWineRoads::makePrefix()
{
    prefix = wineDir.path() + QStringLiteral("/prefix");
    bool ok = false;
    wine({"wineboot", "-i"}, &ok, 300000);
    if (!ok)
        return false;
    // One virtual desktop with wine's own shell: taskbar and tray.
    for (const QStringList &value :
         {QStringList{"HKCU\\Software\\Wine\\Explorer", "/v", "Desktop", "/d", "shell"},
          QStringList{"HKCU\\Software\\Wine\\Explorer\\Desktops", "/v", "shell", "/d", "1024x768"},
          QStringList{"HKCU\\Software\\Wine\\Explorer", "/v", "EnableShell", "/t", "REG_DWORD",
                      "/d", "1"}}) {
        wine(QStringList{"reg", "add"} + value + QStringList{"/f"}, &ok);
        if (!ok)
            return false;
    }
    const QStringList folders =
        QString::fromUtf8(wine({"cmd", "/c", "echo %APPDATA%& echo %LOCALAPPDATA%"}, &ok))
            .remove('\r')
            .split('\n', Qt::SkipEmptyParts);
    if (!ok || folders.size() != 2)
        return false;
    for (const QString &folder : folders) {
        if (!folder.trimmed().startsWith("C:\\", Qt::CaseInsensitive))
            return false;
    }
    const auto here = [&](const QString &windows) {
        return prefix + "/drive_c/" + windows.trimmed().mid(3).replace('\\', '/');
    };
    appData = here(folders[0]);
    localAppData = here(folders[1]);
    qInfo().noquote() << "display" << display << "%APPDATA%" << folders[0].trimmed()
                      << "%LOCALAPPDATA%" << folders[1].trimmed();
    return QFileInfo(appData).isDir() && QFileInfo(localAppData).isDir();
}

QString TestWineRoads::windowsPath(const QString &path) const
{
    const QString driveC = prefix + "/drive_c/";
    QString windows = path.startsWith(driveC) ? "C:\\" + path.mid(driveC.size()) : "Z:" + path;
    return windows.replace('/', '\\');
}

QString TestWineRoads::windowsVersion(const QString &file, bool *ok)
{
    const QByteArray text = wine({windowsBin("roads/zevversionprobe.exe"), windowsPath(file)}, ok);
    return QString::fromUtf8(text).remove('\r').trimmed();
}

void TestWineRoads::init()
{
    sandbox = new Sandbox;
    server = new NginxServer;
    // A wallet installed where Windows programs go; nothing left of the
    // previous road.
    walletDir = prefix + "/drive_c/Program Files/ZEVCOIN Wallet";
    stagingDir = appData + "/ZEVUpdate";
    for (const QString &dir : {walletDir, stagingDir, localAppData + "/ZEVUpdate",
                               prefix + "/drive_c/ProgramData/ZEVUpdate"})
        QDir(dir).removeRecursively();
}

void TestWineRoads::cleanup()
{
    delete server;
    delete sandbox;
}

void TestWineRoads::importsAreWindowsOwn_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("updater") << windowsBin("ZEVUpdate.exe");
    QTest::newRow("install tool") << windowsBin("ZEVUpTool.exe");
    QTest::newRow("publisher") << windowsBin("zev-publish.exe");
}

// Each program is one file: what it imports, Windows brings.
void TestWineRoads::importsAreWindowsOwn()
{
    QFETCH(QString, program);
    if (!QFile::exists(program))
        QSKIP(qPrintable(program + " was not built"));
    QProcess objdump;
    objdump.start("x86_64-w64-mingw32-objdump", {"-p", program});
    QVERIFY(objdump.waitForFinished(60000));
    QCOMPARE(objdump.exitCode(), 0);
    const QString dump = QString::fromUtf8(objdump.readAllStandardOutput());
    QVERIFY(dump.contains("pei-x86-64"));
    static const QRegularExpression dllName(QStringLiteral(R"(DLL Name: (\S+))"));
    QStringList imports;
    for (auto it = dllName.globalMatch(dump); it.hasNext();)
        imports << it.next().captured(1).toLower();
    QVERIFY(imports.contains("kernel32.dll"));
    for (const QString &dll : imports) {
        QVERIFY2(windowsOwnDlls.contains(dll) || dll.startsWith("api-ms-win-"),
                 qPrintable(dll + " is not a DLL of Windows"));
    }
    qInfo().noquote() << QFileInfo(program).fileName() << QFileInfo(program).size()
                      << "bytes, imports" << imports.join(' ');
}

void TestWineRoads::versionsAgreeWithThePortableReader_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("version");
    QTest::newRow("updater") << windowsBin("ZEVUpdate.exe") << "1.0.6.0";
    QTest::newRow("install tool") << windowsBin("ZEVUpTool.exe") << "1.0.5.0";
    QTest::newRow("wallet library 1") << windowsBin("roads/walletlib-1.0.0.1.dll") << "1.0.0.1";
    QTest::newRow("wallet library 2") << windowsBin("roads/walletlib-2.0.0.1.dll") << "2.0.0.1";
    QTest::newRow("no version resource") << windowsBin("roads/ZEVCOINWallet.exe") << "";
}

// What GetFileVersionInfoW says under wine is what the portable reader (the
// publisher's) says of the same file.
void TestWineRoads::versionsAgreeWithThePortableReader()
{
    QFETCH(QString, file);
    QFETCH(QString, version);
    bool ok = false;
    const QString windows = windowsVersion(file, &ok);
    QVERIFY(ok);
    QCOMPARE(windows, version);
    QCOMPARE(platform::fileVersion(file), version);
}

void TestWineRoads::optionsPrintWithoutAConsole_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("throughCmd"); // redirected to a file by cmd.exe, else a pipe
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // the beginning of what reached the handle
    QTest::newRow("updater --help, pipe")
        << "ZEVUpdate.exe" << QStringList{"--help"} << false << 0
        << "Usage: ZEVUpdate.exe [RUN_MODE [WALLET_CONFIG]]";
    QTest::newRow("updater --version, file")
        << "ZEVUpdate.exe" << QStringList{"--version"} << true << 0 << "ZEVUpdate.exe 1.0.6.0";
    QTest::newRow("updater -x, pipe") << "ZEVUpdate.exe" << QStringList{"-x"} << false
                                      << int(Outcome::UnknownOption)
                                      << "ZEVUpdate.exe: unknown option \"-x\"";
    QTest::newRow("tool --version, file")
        << "ZEVUpTool.exe" << QStringList{"--version"} << true << 0 << "ZEVUpTool.exe 1.0.5.0";
    QTest::newRow("tool /?, pipe") << "ZEVUpTool.exe" << QStringList{"/?"} << false << 0
                                   << "Usage: ZEVUpTool.exe WALLET_DIR";
}

// The GUI-subsystem programs have no console; what they print reaches the
// handle their starter redirected, a pipe or (through cmd.exe) a file, in
// UTF-8. Nothing else happens: no folder of theirs appears in the profile.
// The version printed is the one Windows reads from the program.
void TestWineRoads::optionsPrintWithoutAConsole()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, throughCmd);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    const QString exe = windowsBin(program);
    const QString outFile = sandbox->path("printed.txt");
    // Unknown options go to standard error, the rest to standard output.
    const bool toError = exitCode != 0;
    QProcess process;
    process.setProcessEnvironment(wineEnvironment());
    if (throughCmd)
        process.start("wine", {"cmd", "/c",
                               windowsPath(exe) + ' ' + arguments.join(' ') +
                                   (toError ? " 2> " : " > ") + windowsPath(outFile)});
    else
        process.start("wine", QStringList{exe} + arguments);
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QByteArray printed = throughCmd ? readFile(outFile)
                               : toError  ? process.readAllStandardError()
                                          : process.readAllStandardOutput();
    QVERIFY2(printed.startsWith(output.toUtf8()), printed.constData());
    if (arguments == QStringList{"--version"}) {
        bool ok = false;
        QCOMPARE(QString::fromUtf8(printed).trimmed().section(' ', 1), windowsVersion(exe, &ok));
        QVERIFY(ok);
    }
    for (const QString &folder : {appData + "/ZEVUpdate", localAppData + "/ZEVUpdate"})
        QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
}

bool TestWineRoads::prepare()
{
    walletRecord = sandbox->path("wallet-starts.txt");
    config = sandbox->path("wallet config.ini");
    if (!writeFile(config, "[settings]\nlanguage=English\n") || !QDir().mkpath(walletDir) ||
        !copyExecutable(windowsBin("keyed/ZEVUpdate.exe"), walletDir + "/ZEVUpdate.exe"))
        return false;
    const QByteArray wallet = readFile(windowsBin("roads/ZEVCOINWallet.exe"));
    const QByteArray icon = readFile(sourceDir() + "/resources/ZEV.ico");
    release1 = {{"ZEVCOINWallet.exe", wallet},
                {"pic2/ZEV.ico", icon},
                {"wallet.dll", readFile(windowsBin("roads/walletlib-1.0.0.1.dll"))},
                {"keep.txt", "the same in both releases"},
                {"plugins/codec.dll", "release 1 codec"}};
    release2 = {{"ZEVCOINWallet.exe", wallet},
                {"pic2/ZEV.ico", icon},
                {"wallet.dll", readFile(windowsBin("roads/walletlib-2.0.0.1.dll"))},
                {"keep.txt", "the same in both releases"},
                {"plugins/codec.dll", "release 2 codec"},
                {"plugins/new/extra.dat", QByteArray(70000, '\x5a')},
                {"文档/说明.txt", "新版本"}};
    if (!writeTree(walletDir, release1))
        return false;
    QSettings state(walletDir + "/version.ini", QSettings::IniFormat);
    state.setValue("version", "1");
    state.sync();
    return state.status() == QSettings::NoError && server->start();
}

bool TestWineRoads::publishRelease2(const QString &updater, const QStringList &options)
{
    const QString releaseDir = sandbox->path("release2");
    const QString keys = QStringLiteral(ZEV_TEST_KEYS);
    return writeTree(releaseDir, release2) &&
           runPublisher(QStringList{"--release", "2", "--base-url",
                                    server->url("/download/update/"), "--files-url",
                                    server->url("/download/update/files/"), "--updater", updater,
                                    "--signing-key", keys + "/first.key", "--expires", "7"} +
                        options +
                        QStringList{releaseDir, server->root() + "/download/update"});
}

QImage TestWineRoads::screenshot()
{
    QProcess xwd;
    QProcessEnvironment env;
    env.insert("DISPLAY", display);
    env.insert("XAUTHORITY", authority);
    xwd.setProcessEnvironment(env);
    xwd.start("xwd", {"-root", "-silent"});
    if (!xwd.waitForFinished(30000))
        return {};
    return decodeXwd(xwd.readAllStandardOutput());
}

QByteArray TestWineRoads::runUpdater(const QStringList &arguments, int *exitCode,
                                     const QString &readyShot, const QString &testWaits)
{
    QProcess updater;
    QProcessEnvironment env = wineEnvironment();
    env.insert("ZEV_UPDATE_BASE_URL", server->url("/download/update/"));
    env.insert("ZEV_WALLET_RECORD", windowsPath(walletRecord));
    env.insert("ZEV_TEST_WAITS", readyShot.isEmpty() ? testWaits : "noticePauseMs=30000");
    // A Windows program's log goes to the debugger (OutputDebugString);
    // wine writes what reaches it on stderr.
    env.insert("WINEDEBUG", "-all,warn+seh");
    updater.setProcessEnvironment(env);
    updater.setStandardOutputFile(QProcess::nullDevice());
    updater.start("wine", QStringList{walletDir + "/ZEVUpdate.exe"} + arguments);
    *exitCode = -1;
    if (!updater.waitForStarted())
        return {};
    QByteArray log;
    const auto stop = qScopeGuard([&] {
        if (updater.state() != QProcess::NotRunning) {
            updater.kill();
            updater.waitForFinished();
        }
    });
    if (!readyShot.isEmpty()) {
        // The ready notice: the tray icon shows in the taskbar of wine's
        // desktop and its balloon beside it while the run pauses for it.
        const bool shown = waitFor(
            [&] {
                log += debugStrings(updater.readAllStandardError());
                return log.contains(readyNotice) || updater.state() == QProcess::NotRunning;
            },
            120000);
        QImage shot;
        int blue = 0;
        int white = 0;
        int dark = 0;
        waitFor(
            [&] {
                shot = screenshot();
                // The icon in the tray at the right end of the taskbar along
                // the bottom edge; above it the balloon, a white box with
                // dark text on the blue desktop.
                const QRect tray(1024 - 160, 768 - 24, 160, 24);
                const QRect above(1024 - 400, 768 - 200, 400, 200 - 24);
                blue = countPixels(shot, tray, [](QRgb p) { return near(p, iconBlue); });
                white = countPixels(shot, above, [](QRgb p) { return qGray(p) > 0xf0; });
                dark = countPixels(shot, above, [](QRgb p) { return qGray(p) < 0x40; });
                return (blue > 20 && white > 5000 && dark > 50) ||
                       updater.state() == QProcess::NotRunning;
            },
            20000);
        const QString shots = QStringLiteral(ZEV_WINE_SHOTS_DIR);
        QDir().mkpath(shots);
        if (!shot.isNull())
            shot.save(shots + '/' + readyShot, "PNG");
        qInfo().noquote() << readyShot << "icon pixels" << blue << "balloon pixels" << white
                          << "text pixels" << dark;
        if (!shown || blue <= 20 || white <= 5000 || dark <= 50) {
            log += "\n[no ready notice seen in the tray]\n";
            updater.waitForFinished(120000);
            return log + debugStrings(updater.readAllStandardError());
        }
    }
    if (updater.waitForFinished(240000) && updater.exitStatus() == QProcess::NormalExit)
        *exitCode = updater.exitCode();
    return log + debugStrings(updater.readAllStandardError());
}

Tree TestWineRoads::walletFiles() const
{
    Tree files = readTree(walletDir);
    for (const char *own : {"ZEVUpdate.exe", "ZEVUpTool.exe", "version.ini"})
        files.remove(QLatin1String(own));
    return files;
}

QString TestWineRoads::stateValue(const QString &key) const
{
    return QSettings(walletDir + "/version.ini", QSettings::IniFormat).value(key).toString();
}

// Every folder under wine is its user's: the updater starts the tool
// unelevated, which keeps its place in the user's own %LOCALAPPDATA%.
const QByteArray unelevatedLine =
    "install tool started unelevated: its folder may be changed by its user";

// The run's log and, after it, the tool's own (kept in its place).
QByteArray TestWineRoads::withToolLog(const QByteArray &log) const
{
    QByteArray all = log;
    QDirIterator logs(localAppData + "/ZEVUpdate", {"tool.log"}, QDir::Files,
                      QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString path = logs.next();
        all += "\n--- " + path.toUtf8() + ":\n" + readFile(path);
    }
    return all;
}

// The wallet stand-in's record: its starts, each its command line.
QByteArray TestWineRoads::walletStarts() const
{
    return readFile(walletRecord);
}

void TestWineRoads::downloadInstallRestart()
{
    QVERIFY(prepare());
    QVERIFY(publishRelease2(walletDir + "/ZEVUpdate.exe"));

    int exitCode = -1;
    QByteArray log = runUpdater({"download", windowsPath(config)}, &exitCode, "ready-notice.png");
    QVERIFY2(exitCode == int(Outcome::Staged), log.constData());
    QVERIFY2(log.contains(readyNotice), log.constData());
    QVERIFY(QFile::exists(stagingDir + "/update_file_index.json"));
    QCOMPARE(readFile(stagingDir + "/2/wallet.dll"), release2.value("wallet.dll"));
    // Its digest tells that it is the same in both releases.
    QVERIFY(!QFile::exists(stagingDir + "/2/keep.txt"));
    QCOMPARE(stateValue("version"), QStringLiteral("2"));
    QCOMPARE(stateValue("download"), QStringLiteral("true"));
    QCOMPARE(walletFiles(), release1);

    // The tool is written out and started; it backs up, installs, reports
    // "succ" through the file mapping, and the waiting updater shows it.
    log = runUpdater({"install", windowsPath(config)}, &exitCode);
    QVERIFY2(exitCode == int(Outcome::Installed), withToolLog(log).constData());
    QVERIFY2(log.contains(unelevatedLine), log.constData());
    QVERIFY2(log.contains(doneNotice), log.constData());
    QCOMPARE(readFile(walletDir + "/ZEVUpTool.exe"), readFile(windowsBin("keyed/ZEVUpTool.exe")));
    QCOMPARE(walletFiles(), release2);
    QCOMPARE(stateValue("version"), QStringLiteral("2"));
    QCOMPARE(stateValue("download"), QStringLiteral("false"));
    QVERIFY(!QFile::exists(stagingDir));
    // The tool restarts the wallet, then lets go of its saved originals.
    const QString walletExe = windowsPath(walletDir + "/ZEVCOINWallet.exe");
    QVERIFY(waitFor([&] { return walletStarts().contains(walletExe.toUtf8()); }, 30000));
    const QString place = localAppData + "/ZEVUpdate";
    QVERIFY(QFileInfo(place).isDir());
    QVERIFY(waitFor(
        [&] {
            return QDirIterator(place, {"backup*"}, QDir::Dirs, QDirIterator::Subdirectories)
                       .hasNext() == false;
        },
        30000));
    QVERIFY(!QFile::exists(prefix + "/drive_c/ProgramData/ZEVUpdate"));
}

void TestWineRoads::failedInstallRollsBack()
{
    QVERIFY(prepare());
    QVERIFY(publishRelease2(walletDir + "/ZEVUpdate.exe"));
    int exitCode = -1;
    QByteArray log = runUpdater({"download", windowsPath(config)}, &exitCode);
    QVERIFY2(exitCode == int(Outcome::Staged), log.constData());
    QVERIFY(QFile::remove(stagingDir + "/2/plugins/codec.dll"));
    const Tree staged = readTree(stagingDir);

    log = runUpdater({"install", windowsPath(config)}, &exitCode);
    QVERIFY2(exitCode == int(Outcome::InstallFailed), withToolLog(log).constData());
    QVERIFY2(log.contains(unelevatedLine), log.constData());
    QVERIFY2(!log.contains(doneNotice), log.constData());
    QVERIFY2(log.contains(failedNotice), log.constData());
    QCOMPARE(walletFiles(), release1);
    QCOMPARE(stateValue("download"), QStringLiteral("true"));
    QCOMPARE(readTree(stagingDir), staged);
    // Not by the tool, which starts it only after a success: the updater
    // starts the wallet again, once.
    const QString walletExe = windowsPath(walletDir + "/ZEVCOINWallet.exe");
    QVERIFY(waitFor([&] { return walletStarts().contains(walletExe.toUtf8()); }, 30000));
    QTest::qWait(1000);
    QCOMPARE(walletStarts().count(walletExe.toUtf8()), 1);
}

// A wallet in a folder named in Chinese characters under a western ANSI
// code page (wine's, for the locale C): the programs take their arguments
// from the wide command line, so the tool finds its own directory named
// whole and installs.
void TestWineRoads::cjkWalletPathUnderWesternCodePage()
{
    walletDir = prefix + "/drive_c/Program Files (x86)/ZEV Wallet 钱包";
    QDir(walletDir).removeRecursively();
    QVERIFY(prepare());
    QVERIFY(publishRelease2(walletDir + "/ZEVUpdate.exe"));
    int exitCode = -1;
    QByteArray log = runUpdater({"download", windowsPath(config)}, &exitCode);
    QVERIFY2(exitCode == int(Outcome::Staged), log.constData());
    log = runUpdater({"install", windowsPath(config)}, &exitCode);
    QVERIFY2(exitCode == int(Outcome::Installed), withToolLog(log).constData());
    QVERIFY2(!withToolLog(log).contains("not its own directory"), withToolLog(log).constData());
    QCOMPARE(walletFiles(), release2);
    QCOMPARE(stateValue("version"), QStringLiteral("2"));
    QDir(walletDir).removeRecursively();
}

// A wallet file that another program holds open with share mode 0 (wine
// enforces share modes): the tool cannot save it, reports "fail" with the
// reason in its log, and the waiting updater ends at once; nothing of the
// wallet has changed.
void TestWineRoads::exclusivelyHeldFileFailsAtOnce()
{
    QVERIFY(prepare());
    QVERIFY(publishRelease2(walletDir + "/ZEVUpdate.exe"));
    int exitCode = -1;
    QByteArray log = runUpdater({"download", windowsPath(config)}, &exitCode);
    QVERIFY2(exitCode == int(Outcome::Staged), log.constData());

    QProcess holder;
    holder.setProcessEnvironment(wineEnvironment());
    holder.start("wine", {windowsBin("roads/zevfileholder.exe"), windowsPath(walletDir + "/wallet.dll"),
                          "300000"});
    const auto stop = qScopeGuard([&] {
        holder.kill();
        holder.waitForFinished();
    });
    QVERIFY(waitFor([&] { return holder.readAllStandardOutput().contains("held"); }, 60000));
    QElapsedTimer took;
    took.start();
    log = runUpdater({"install", windowsPath(config)}, &exitCode);
    qInfo("the install ended after %lld ms", took.elapsed());
    QVERIFY2(exitCode == int(Outcome::InstallFailed), withToolLog(log).constData());
    QVERIFY2(withToolLog(log).contains("install failed: the backup failed"),
             withToolLog(log).constData());
    QCOMPARE(walletFiles(), release1);
    QCOMPARE(stateValue("download"), QStringLiteral("true"));
}

void TestWineRoads::updaterReplacesItself()
{
    QVERIFY(prepare());
    // A newer build of the updater: on Windows its version resource tells,
    // so the same program with the version texts raised to 1.0.7.0.
    const QString newUpdater = sandbox->path("new/ZEVUpdate.exe");
    QVERIFY(QDir().mkpath(sandbox->path("new")));
    QVERIFY(copyExecutable(walletDir + "/ZEVUpdate.exe", newUpdater));
    {
        const auto utf16 = [](const char *text) {
            const QString string = QString::fromLatin1(text);
            return QByteArray(reinterpret_cast<const char *>(string.utf16()), string.size() * 2);
        };
        QByteArray bytes = readFile(newUpdater);
        QVERIFY(bytes.contains(utf16("1.0.6.0")));
        bytes.replace(utf16("1.0.6.0"), utf16("1.0.7.0"));
        QVERIFY(writeFile(newUpdater, bytes));
    }
    QVERIFY(publishRelease2(newUpdater));

    // The new updater is staged whole; the tool, started in replacement
    // mode, swaps it in once this run has ended and starts it in run mode
    // "update", which stages the wallet's files.
    int exitCode = -1;
    const QByteArray log = runUpdater({"download", windowsPath(config)}, &exitCode);
    QVERIFY2(exitCode == int(Outcome::UpdaterStaged), log.constData());
    QVERIFY2(log.contains(unelevatedLine), log.constData());
    const QByteArray expected = readFile(newUpdater);
    QVERIFY(waitFor([&] { return readFile(walletDir + "/ZEVUpdate.exe") == expected; }, 60000));
    bool ok = false;
    const QString version = windowsVersion(walletDir + "/ZEVUpdate.exe", &ok);
    QVERIFY(ok);
    QCOMPARE(version, QStringLiteral("1.0.7.0"));
    // The restarted updater stages the release; its tool may install it at
    // once (see the Linux roads), so either is the release on its way.
    QVERIFY(waitFor(
        [&] {
            return QFile::exists(stagingDir + "/2/wallet.dll") ||
                   readFile(walletDir + "/wallet.dll") == release2.value("wallet.dll");
        },
        60000));
}

// Both patch formats applied by the Windows updater to the installed files:
// code whose addresses moved (the delta patch is the smaller) and a text
// changed in one word (the zstd frame is), staged as their packages would be.
void TestWineRoads::patchesApply()
{
    QVERIFY(prepare());
    const auto code = [](quint32 shift) {
        QByteArray bytes;
        for (quint32 i = 0; i < 8192; ++i) {
            const quint32 address = 0x400000u + i * 64u + shift;
            const quint32 opcode = i * 2654435761u;
            for (const quint32 word : {opcode, opcode ^ 0x5bd1e995u, opcode + 7u, address})
                for (int b = 0; b < 4; ++b)
                    bytes += char((word >> (8 * b)) & 0xff);
        }
        return bytes;
    };
    QVERIFY(writeFile(walletDir + "/plugins/code.bin", code(0)));
    release2.insert("plugins/code.bin", code(0x40));
    // The installed wallet is release 1 as the publisher reads one.
    QVERIFY(publishRelease2(walletDir + "/ZEVUpdate.exe", {"--previous", walletDir}));

    int exitCode = -1;
    const QByteArray log = runUpdater({"download", windowsPath(config)}, &exitCode);
    QVERIFY2(exitCode == int(Outcome::Staged), log.constData());
    QVERIFY2(!log.contains("patch failed"), log.constData());
    const QStringList requests = server->requestedPaths(200);
    QCOMPARE(requests.filter(QRegularExpression("/plugins/code\\.bin\\.[0-9a-f.]+\\.zvd$")).size(),
             1);
    QCOMPARE(requests.filter(QRegularExpression("/plugins/codec\\.dll\\.[0-9a-f.]+\\.zst$")).size(),
             1);
    QCOMPARE(readFile(stagingDir + "/2/plugins/code.bin"), release2.value("plugins/code.bin"));
    QCOMPARE(readFile(stagingDir + "/2/plugins/codec.dll"), release2.value("plugins/codec.dll"));
    QVERIFY(QDirIterator(stagingDir, {"*.zvd", "*.zst"}, QDir::Files, QDirIterator::Subdirectories)
                .hasNext() == false);
}

QTEST_GUILESS_MAIN(TestWineRoads)
#include "tst_wineroads.moc"
