// The notices in a real X session: a private Xvfb display with a real tray
// host (trayer), the updater run as the wallet runs it ("download", later
// "install") against nginx on 127.0.0.1. While each notice is up, its balloon
// is found in the X window tree and the tray icon docked in the tray host; a
// screenshot of each is kept in the build directory, and the balloon is gone
// once the run has ended.
#include "nginxserver.h"
#include "outcome.h"
#include "privatedisplay.h"
#include "testsupport.h"
#include "toolfixture.h"
#include "xwdimage.h"

#include <QDir>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

using namespace testsupport;

namespace {

const char updaterClass[] = "ZEVUpdate.exe";
// The blue of the tray icon's disc (resources/ZEV.ico).
const QRgb iconBlue = qRgb(0x1f, 0x7a, 0xc9);

struct Command
{
    QByteArray output;
    bool ok = false;
};

Command run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    Command command;
    command.ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
                 process.exitCode() == 0;
    command.output = process.readAllStandardOutput();
    return command;
}

// One window of `xwininfo -root -tree`, with its position on the screen.
struct XWindow
{
    QString id;
    QString name;
    QString windowClass; // the class part of WM_CLASS
    QRect geometry;      // absolute
    int parent = -1;     // index into the tree; -1 for the root's children
};

QVector<XWindow> parseTree(const QByteArray &text)
{
    // "     0x400011 "ZEVUpdate.exe": ("ZEVUpdate.exe" "ZEVUpdate.exe")  253x75+2+10  +2+10"
    static const QRegularExpression line(QStringLiteral(
        R"re(^( +)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)$)re"));
    static const QRegularExpression classes(QStringLiteral(R"re(^"[^"]*" "([^"]*)"$)re"));
    QVector<XWindow> tree;
    QVector<QPair<int, int>> open; // (indent, index) of the windows above
    for (const QByteArray &raw : text.split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(raw));
        if (!m.hasMatch())
            continue;
        const int indent = m.capturedLength(1);
        while (!open.isEmpty() && open.last().first >= indent)
            open.removeLast();
        XWindow window;
        window.id = m.captured(2);
        window.name = m.captured(3);
        window.windowClass = classes.match(m.captured(4)).captured(1);
        window.geometry = QRect(m.captured(7).toInt(), m.captured(8).toInt(), m.captured(5).toInt(),
                                m.captured(6).toInt());
        window.parent = open.isEmpty() ? -1 : open.last().second;
        open.append({indent, tree.size()});
        tree.append(window);
    }
    return tree;
}

int topLevelOf(const QVector<XWindow> &tree, int index)
{
    while (tree[index].parent >= 0)
        index = tree[index].parent;
    return index;
}

QString geometryText(const QRect &r)
{
    return QString("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) < 24 && qAbs(qGreen(a) - qGreen(b)) < 24 &&
           qAbs(qBlue(a) - qBlue(b)) < 24;
}

} // namespace

class TestTraySession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void readyNoticeShowsInTheTray();
    void doneNoticeShowsInTheTray();
    void failureNoticeShowsInTheTray();
    void displayGoneDuringNotice();

private:
    bool startDisplay();
    bool startTrayHost();
    bool prepareWallet();
    bool publishRelease(const QString &release);
    QVector<XWindow> windowTree(bool *ok = nullptr) const;
    QProcessEnvironment xEnvironment() const;
    // Runs the updater with `arguments` on the display and checks the notice
    // whose log line is `logLine` while it is up; the screenshot goes to
    // `shotName` in the build directory; the run must end with `outcome`.
    void checkNotice(const QStringList &arguments, const QByteArray &logLine,
                     const QString &shotName, Outcome outcome);

    Sandbox *sandbox = nullptr;
    NginxServer *server = nullptr;
    PrivateDisplay xserver;
    QProcess trayHost;
    bool isolated = false;
    QString display;
    QString authority;
    QString walletConfig;
    QString walletRecord;
};

void TestTraySession::initTestCase()
{
    for (const char *program : {"Xvfb", "xauth", "trayer", "xwininfo", "xprop", "xwd"}) {
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (scripts/deps.sh installs it)")
                                 .arg(QLatin1String(program))));
    }
    // The result channel is one per account: tools that other tests run as
    // root meanwhile must not read or write ours. Own IPC objects and /tmp
    // where the system allows it; ctest alone runs one test at a time.
    isolated = toolfixture::isolateResultChannel();
    if (::geteuid() == 0 && !isolated)
        qInfo("no namespaces of our own: the result channel is the account's");
    sandbox = new Sandbox;
    server = new NginxServer;
    QVERIFY(sandbox->isValid());
    QVERIFY(startDisplay());
    QVERIFY(startTrayHost());
    QVERIFY(prepareWallet());
    QVERIFY(server->start());
    QVERIFY(publishRelease("2"));
}

void TestTraySession::cleanupTestCase()
{
    if (trayHost.state() != QProcess::NotRunning) {
        trayHost.terminate();
        if (!trayHost.waitForFinished(5000)) {
            trayHost.kill();
            trayHost.waitForFinished();
        }
    }
    xserver.stop();
    delete server;
    delete sandbox;
}

bool TestTraySession::startDisplay()
{
    authority = sandbox->path("Xauthority");
    if (!xserver.start(authority, {"-noreset", "-screen", "0", "640x480x24"}))
        return false;
    display = xserver.display();
    return waitFor([&] { return run("xwininfo", {"-root"}, xEnvironment()).ok; });
}

QProcessEnvironment TestTraySession::xEnvironment() const
{
    QProcessEnvironment env = sandbox->environment();
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", display);
    env.insert("XAUTHORITY", authority);
    return env;
}

QVector<XWindow> TestTraySession::windowTree(bool *ok) const
{
    const Command tree = run("xwininfo", {"-root", "-tree"}, xEnvironment());
    if (ok)
        *ok = tree.ok;
    return parseTree(tree.output);
}

bool TestTraySession::startTrayHost()
{
    trayHost.setProcessEnvironment(xEnvironment());
    trayHost.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    trayHost.setStandardOutputFile(QProcess::nullDevice());
    trayHost.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "request",
                              "--height", "24"});
    // trayer maps its panel once it owns the tray selection.
    return trayHost.waitForStarted() && waitFor([&] {
               for (const XWindow &window : windowTree()) {
                   if (window.parent < 0 && window.windowClass == "trayer" &&
                       window.name == "panel")
                       return true;
               }
               return trayHost.state() != QProcess::Running;
           }) &&
           trayHost.state() == QProcess::Running;
}

bool TestTraySession::prepareWallet()
{
    walletConfig = sandbox->path("wallet config.ini");
    walletRecord = sandbox->path("wallet-starts.txt");
    const QString wallet = sandbox->walletDir();
    const QByteArray icon = readFile(sourceDir() + "/resources/ZEV.ico");
    if (icon.isEmpty() || !writeFile(walletConfig, "[settings]\nlanguage=English\n") ||
        !writeRecorder(wallet + "/ZEVCOINWallet.exe", walletRecord) ||
        !sandbox->installProgram("ZEVUpdate.exe", binDir()) ||
        !writeFile(wallet + "/pic2/ZEV.ico", icon) ||
        !writeFile(wallet + "/wallet.dll", "release 1 library"))
        return false;
    QSettings state(wallet + "/version.ini", QSettings::IniFormat);
    state.setValue("version", "1");
    state.sync();
    const QString release = sandbox->path("release2");
    return state.status() == QSettings::NoError &&
           writeFile(release + "/wallet.dll", "release 2 library, somewhat longer") &&
           writeFile(release + "/pic2/ZEV.ico", icon) &&
           QFile::copy(wallet + "/ZEVCOINWallet.exe", release + "/ZEVCOINWallet.exe");
}

bool TestTraySession::publishRelease(const QString &release)
{
    return runPublisher(
        QStringList{"--release", release, "--base-url", server->url("/download/update/"),
                    "--files-url", server->url("/download/update/files/")} +
        installedUpdaterOptions(sandbox->walletDir()) +
        QStringList{sandbox->path("release" + release), server->root() + "/download/update"});
}

void TestTraySession::checkNotice(const QStringList &arguments, const QByteArray &logLine,
                                  const QString &shotName, Outcome outcome)
{
    QProcess updater;
    QProcessEnvironment env = xEnvironment();
    env.insert("ZEV_UPDATE_BASE_URL", server->url("/download/update/"));
    updater.setProcessEnvironment(env);
    updater.setStandardOutputFile(QProcess::nullDevice());
    updater.start(sandbox->walletDir() + "/ZEVUpdate.exe", arguments);
    QVERIFY(updater.waitForStarted());
    QByteArray lastTree;
    const auto stop = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "window tree:" << lastTree
                              << "\nupdater's log:" << updater.readAllStandardError();
        if (updater.state() != QProcess::NotRunning) {
            updater.kill();
            updater.waitForFinished();
        }
    });
    const QString pid = QString::number(updater.processId());

    // The balloon: a top-level tooltip window of the updater's process. The
    // icon: a window of the updater inside the tray host's panel.
    XWindow balloon;
    XWindow icon;
    auto noticeUp = [&] {
        balloon = icon = XWindow();
        lastTree = run("xwininfo", {"-root", "-tree"}, env).output;
        const QVector<XWindow> tree = parseTree(lastTree);
        for (int i = 0; i < tree.size(); ++i) {
            const XWindow &window = tree[i];
            if (window.windowClass != updaterClass)
                continue;
            if (window.parent >= 0 && tree[topLevelOf(tree, i)].windowClass == "trayer") {
                icon = window;
                continue;
            }
            // Qt names its windows after the program once they are set up.
            if (window.parent >= 0 || window.geometry.width() <= 32 || window.name.isEmpty())
                continue;
            const Command props =
                run("xprop", {"-id", window.id, "_NET_WM_PID", "_NET_WM_WINDOW_TYPE"}, env);
            const Command state = run("xwininfo", {"-id", window.id}, env);
            if (props.output.contains("_NET_WM_PID(CARDINAL) = " + pid.toUtf8() + '\n') &&
                props.output.contains("_NET_WM_WINDOW_TYPE_TOOLTIP") &&
                state.output.contains("Map State: IsViewable"))
                balloon = window;
        }
        return (!balloon.id.isEmpty() && !icon.id.isEmpty()) ||
               updater.state() == QProcess::NotRunning;
    };
    QVERIFY(waitFor(noticeUp, 60000));
    QVERIFY2(!balloon.id.isEmpty(), "no named, mapped balloon window while the updater ran");
    QVERIFY2(!icon.id.isEmpty(), "the tray icon did not dock in the tray host");
    qInfo().noquote() << shotName << "balloon" << balloon.id << '"' + balloon.name + '"'
                      << geometryText(balloon.geometry) << "icon" << icon.id
                      << geometryText(icon.geometry);
    QCOMPARE(balloon.name, QString(updaterClass));
    QVERIFY(balloon.geometry.width() > 100 && balloon.geometry.height() > 40);
    QVERIFY(balloon.geometry.intersects(QRect(0, 0, 640, 480)));

    // The balloon is painted (a light box with dark text) and the docked icon
    // shows the wallet's icon file; painting may lag the mapping a little.
    QImage shot;
    auto painted = [&] {
        shot = decodeXwd(run("xwd", {"-root", "-silent"}, env).output);
        const QRect box = balloon.geometry.adjusted(4, 4, -4, -4);
        const int light = countPixels(shot, box, [](QRgb p) { return qGray(p) > 0xc0; });
        const int dark = countPixels(shot, box, [](QRgb p) { return qGray(p) < 0x60; });
        const int blue = countPixels(shot, icon.geometry, [](QRgb p) { return near(p, iconBlue); });
        return (light > box.width() * box.height() / 2 && dark > 20 && blue > 20) ||
               updater.state() == QProcess::NotRunning;
    };
    QVERIFY(waitFor(painted, 15000));
    QVERIFY(!shot.isNull());
    QVERIFY2(updater.state() != QProcess::NotRunning,
             "the run ended before the notice was painted");
    const QString shots = QStringLiteral(ZEV_TRAY_SHOTS_DIR);
    QVERIFY(QDir().mkpath(shots));
    QVERIFY(shot.save(shots + '/' + shotName, "PNG"));

    // The run ends after the notice's pause; the balloon and icon go with it.
    QVERIFY(updater.waitForFinished(60000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), int(outcome));
    const QByteArray log = updater.readAllStandardError();
    QVERIFY2(log.contains(logLine), log.constData());
    bool listed = false;
    const QVector<XWindow> after = windowTree(&listed);
    QVERIFY(listed);
    for (const XWindow &window : after)
        QVERIFY2(window.id != balloon.id && window.id != icon.id, qPrintable(window.id));
}

void TestTraySession::readyNoticeShowsInTheTray()
{
    checkNotice({"download", walletConfig},
                R"(showTrayMessage()  "Hint" "new version, auto update after close")",
                "ready-notice.png", Outcome::Staged);
    QVERIFY(QFile::exists(sandbox->stagingDir() + "/update_file_index.json"));
}

void TestTraySession::doneNoticeShowsInTheTray()
{
    // Not root, the updater would ask pkexec to start the install tool.
    if (::geteuid() != 0)
        QSKIP("the done notice follows an install, which needs root here (pkexec otherwise)");
    QVERIFY2(QFile::exists(sandbox->stagingDir() + "/update_file_index.json"),
             "nothing staged: the ready notice's download did not run");
    checkNotice({"install", walletConfig},
                R"(showTrayMessage()  "Hint" "wallet update success, please wait, starting ...")",
                "done-notice.png", Outcome::Installed);
    QVERIFY(waitFor([&] { return QFile::exists(walletRecord); }, 20000));
    QCOMPARE(readFile(sandbox->walletDir() + "/wallet.dll"),
             QByteArray("release 2 library, somewhat longer"));
}

// An install that fails (a staged file gone: the tool rolls back and
// reports "fail"): the failure notice, the wallet as it was and started
// again. The state is put back afterwards for the next case.
void TestTraySession::failureNoticeShowsInTheTray()
{
    if (::geteuid() != 0)
        QSKIP("the failure notice follows an install, which needs root here (pkexec otherwise)");
    const QString release3 = sandbox->path("release3");
    QVERIFY(writeFile(release3 + "/wallet.dll", "release 3 library"));
    QVERIFY(QDir().mkpath(release3 + "/pic2"));
    for (const char *same : {"pic2/ZEV.ico", "ZEVCOINWallet.exe"})
        QVERIFY(copyExecutable(sandbox->path("release2/") + same, release3 + '/' + same));
    QVERIFY(publishRelease("3"));
    {
        QProcess download;
        download.setProcessEnvironment([&] {
            QProcessEnvironment env = sandbox->environment();
            env.insert("ZEV_UPDATE_BASE_URL", server->url("/download/update/"));
            return env;
        }());
        download.start(sandbox->walletDir() + "/ZEVUpdate.exe", {"download", walletConfig});
        QCOMPARE(finishProgramRun(download).exitCode, int(Outcome::Staged));
    }
    QVERIFY(QFile::remove(sandbox->stagingDir() + "/3/wallet.dll"));
    QVERIFY(!QFile::exists(walletRecord) || QFile::remove(walletRecord));

    checkNotice({"install", walletConfig},
                R"(showTrayMessage()  "Hint" "wallet update failed, please wait, starting ...")",
                "failure-notice.png", Outcome::InstallFailed);
    const QString walletExe = sandbox->walletDir() + "/ZEVCOINWallet.exe";
    QVERIFY(waitFor([&] { return QFile::exists(walletRecord); }, 20000));
    QCOMPARE(readFile(walletRecord), (walletExe + '\n' + walletExe + '\n').toUtf8());
    QCOMPARE(readFile(sandbox->walletDir() + "/wallet.dll"),
             QByteArray("release 2 library, somewhat longer"));

    QVERIFY(QDir(sandbox->stagingDir()).removeRecursively());
    QSettings state(sandbox->walletDir() + "/version.ini", QSettings::IniFormat);
    state.setValue("version", "2");
    state.setValue("download", false);
    state.sync();
    QCOMPARE(state.status(), QSettings::NoError);
}

// The display server goes away while the ready notice is up (the session
// ends): the run's work is already done, and the run still ends.
void TestTraySession::displayGoneDuringNotice()
{
    if (::geteuid() != 0)
        QSKIP("follows the install of release 2, which needs root here (pkexec otherwise)");
    QCOMPARE(readFile(sandbox->walletDir() + "/wallet.dll"),
             QByteArray("release 2 library, somewhat longer"));
    const QString release3 = sandbox->path("release3");
    QVERIFY(writeFile(release3 + "/wallet.dll", "release 3 library"));
    QVERIFY(QDir().mkpath(release3 + "/pic2"));
    for (const char *same : {"pic2/ZEV.ico", "ZEVCOINWallet.exe"})
        QVERIFY(copyExecutable(sandbox->path("release2/") + same, release3 + '/' + same));
    QVERIFY(publishRelease("3"));

    QProcess updater;
    QProcessEnvironment env = xEnvironment();
    env.insert("ZEV_UPDATE_BASE_URL", server->url("/download/update/"));
    updater.setProcessEnvironment(env);
    updater.setStandardOutputFile(QProcess::nullDevice());
    updater.start(sandbox->walletDir() + "/ZEVUpdate.exe", {"download", walletConfig});
    QVERIFY(updater.waitForStarted());
    const auto stop = qScopeGuard([&] {
        if (updater.state() != QProcess::NotRunning) {
            updater.kill();
            updater.waitForFinished();
        }
    });
    auto balloonUp = [&] {
        for (const XWindow &window : windowTree()) {
            if (window.parent < 0 && window.windowClass == updaterClass &&
                window.geometry.width() > 32)
                return true;
        }
        return updater.state() == QProcess::NotRunning;
    };
    QVERIFY(waitFor(balloonUp, 60000));
    QVERIFY2(updater.state() != QProcess::NotRunning, "the run ended before its notice showed");
    QVERIFY(xserver.kill());

    QVERIFY(updater.waitForFinished(30000));
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    // Qt's X11 backend ends the program when its connection breaks, with
    // exit code 1 rather than the run's 0; what the run was for is done.
    qInfo() << "exit code with the display gone:" << updater.exitCode();
    const QByteArray log = updater.readAllStandardError();
    QVERIFY2(log.contains(R"(showTrayMessage()  "Hint" "new version, auto update after close")"),
             log.constData());
    QVERIFY(QFile::exists(sandbox->stagingDir() + "/update_file_index.json"));
    QCOMPARE(readFile(sandbox->stagingDir() + "/3/wallet.dll"), QByteArray("release 3 library"));
    QSettings state(sandbox->walletDir() + "/version.ini", QSettings::IniFormat);
    QCOMPARE(state.value("version").toString(), QStringLiteral("3"));
    QCOMPARE(state.value("download").toBool(), true);
}

QTEST_GUILESS_MAIN(TestTraySession)
#include "tst_traysession.moc"
