// The two programs together, as the wallet uses them: a release published
// with zev-publish and served by nginx is downloaded, installed, rolled back
// or used to replace the updater itself.
#include "nginxserver.h"
#include "outcome.h"
#include "testbuildwaits.h"
#include "testsupport.h"

#include <JlCompress.h>

#include <QDirIterator>
#include <QSettings>
#include <QtTest>

using namespace testsupport;

namespace {

QVariant stateValue(const QString &walletDir, const QString &key)
{
    return QSettings(walletDir + "/version.ini", QSettings::IniFormat).value(key);
}

} // namespace

class TestRoads : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void downloadInstallRestart();
    void failedInstallRollsBack();
    void updaterReplacesItself();
    void packagedProgramsStayAsTheyAre();

private:
    // A wallet at release 1, with the updater from `programs`, and release 2
    // on the server.
    bool prepare(const QString &programs = programDir());
    int runUpdater(const QStringList &arguments, int timeoutMs = 60000);
    bool publishRelease2(const QStringList &extraOptions = {});

    Sandbox *sandbox = nullptr;
    NginxServer *server = nullptr;
    QString walletRecord;
    QString config;
    Tree release1;
    Tree release2;
};

void TestRoads::init()
{
    sandbox = new Sandbox;
    server = new NginxServer;
}

void TestRoads::cleanup()
{
    delete server;
    delete sandbox;
}

bool TestRoads::prepare(const QString &programs)
{
    walletRecord = sandbox->path("wallet-starts.txt");
    config = sandbox->path("wallet config.ini");
    if (!writeFile(config, "[settings]\nlanguage=English\n"))
        return false;
    // The stand-in wallet is part of both releases, unchanged.
    const QString walletExe = sandbox->walletDir() + "/ZEVCOINWallet.exe";
    if (!writeRecorder(walletExe, walletRecord) ||
        !sandbox->installProgram("ZEVUpdate.exe", programs))
        return false;
    const QByteArray walletBytes = readFile(walletExe);
    release1 = {{"ZEVCOINWallet.exe", walletBytes},
                {"wallet.dll", "release 1 library"},
                {"keep.txt", "the same in both releases"},
                {"plugins/codec.dll", "release 1 codec"}};
    release2 = {{"ZEVCOINWallet.exe", walletBytes},
                {"wallet.dll", "release 2 library, somewhat longer"},
                {"keep.txt", "the same in both releases"},
                {"plugins/codec.dll", "release 2 codec"},
                {"plugins/new/extra.dat", QByteArray(70000, '\x5a')},
                {"文档/说明.txt", "新版本"}};
    if (!writeTree(sandbox->walletDir(), release1))
        return false;
    QSettings state(sandbox->walletDir() + "/version.ini", QSettings::IniFormat);
    state.setValue("version", "1");
    state.sync();
    return server->start();
}

bool TestRoads::publishRelease2(const QStringList &extraOptions)
{
    const QString releaseDir = sandbox->path("release2");
    if (!writeTree(releaseDir, release2))
        return false;
    QStringList arguments{"--release",   "2",
                          "--base-url",  server->url("/download/update/"),
                          "--files-url", server->url("/download/update/files/")};
    arguments << (extraOptions.isEmpty() ? installedUpdaterOptions(sandbox->walletDir())
                                         : extraOptions)
              << releaseDir << server->root() + "/download/update";
    return runPublisher(arguments);
}

int TestRoads::runUpdater(const QStringList &arguments, int timeoutMs)
{
    QProcess updater;
    QProcessEnvironment env = sandbox->environment();
    env.insert("ZEV_UPDATE_BASE_URL", server->url("/download/update/"));
    updater.setProcessEnvironment(env);
    updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    updater.start(sandbox->walletDir() + "/ZEVUpdate.exe", arguments);
    if (!updater.waitForFinished(timeoutMs)) {
        updater.kill();
        updater.waitForFinished();
        return -1;
    }
    return updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -1;
}

// The shipped programs, with their real waits: the ready notice stays up
// 7 s, the tool holds its report 7 s, and the updater polls every 2 s.
void TestRoads::downloadInstallRestart()
{
    QVERIFY(prepare(binDir()));
    QVERIFY(publishRelease2());

    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(runUpdater({"download", config}), int(Outcome::Staged));
    QVERIFY2(elapsed.elapsed() >= 7000, "the ready notice was not up for 7 s");
    QCOMPARE(stateValue(sandbox->walletDir(), "version").toString(), QStringLiteral("2"));
    QCOMPARE(stateValue(sandbox->walletDir(), "download").toBool(), true);
    QVERIFY(QFile::exists(sandbox->stagingDir() + "/update_file_index.json"));
    QCOMPARE(readTree(sandbox->walletDir()).value("wallet.dll"), release1.value("wallet.dll"));

    elapsed.restart();
    QCOMPARE(runUpdater({"install", config}), int(Outcome::Installed));
    // The first poll comes 2 s after the start, the done notice stays 7 s.
    QVERIFY2(elapsed.elapsed() >= 9000,
             qPrintable(QStringLiteral("the install run ended before a poll and a notice: %1 ms")
                            .arg(elapsed.elapsed())));
    // The tool starts the wallet after holding its report for 7 s.
    QVERIFY(waitFor([&] { return QFile::exists(walletRecord); }, 20000));

    Tree installed = readTree(sandbox->walletDir());
    installed.remove("ZEVUpdate.exe");
    installed.remove("ZEVUpTool.exe");
    installed.remove("version.ini");
    QCOMPARE(installed.keys(), release2.keys());
    QCOMPARE(installed, release2);
    QCOMPARE(stateValue(sandbox->walletDir(), "version").toString(), QStringLiteral("2"));
    QCOMPARE(stateValue(sandbox->walletDir(), "download").toBool(), false);
    QCOMPARE(stateValue(sandbox->walletDir(), "update").toBool(), false);
    QVERIFY(!QFile::exists(sandbox->stagingDir()));
    QVERIFY(waitFor([&] { return !QFile::exists(sandbox->backupDir()); }));
    const QString walletExe = sandbox->walletDir() + "/ZEVCOINWallet.exe";
    QTest::qWait(500);
    QCOMPARE(readFile(walletRecord), (walletExe + '\n' + walletExe + '\n').toUtf8());

    // Checked again right after: the same release is not newer, nothing is staged.
    QCOMPARE(runUpdater({}), int(Outcome::UpToDate));
    QVERIFY(!QFile::exists(sandbox->stagingDir() + "/update_file_index.json"));
}

void TestRoads::failedInstallRollsBack()
{
    QVERIFY(prepare());
    QVERIFY(publishRelease2());
    QCOMPARE(runUpdater({"download", config}), int(Outcome::Staged));
    const QString lost = sandbox->stagingDir() + "/2/plugins/codec.dll";
    QVERIFY(QFile::remove(lost));
    const Tree staged = readTree(sandbox->stagingDir());

    QCOMPARE(runUpdater({"install", config}), int(Outcome::InstallFailed));
    // The tool ends after holding its report.
    QTest::qWait(testBuildWaits.resultHoldMs + 1000);

    Tree wallet = readTree(sandbox->walletDir());
    wallet.remove("ZEVUpdate.exe");
    wallet.remove("ZEVUpTool.exe");
    wallet.remove("version.ini");
    QCOMPARE(wallet, release1);
    QCOMPARE(stateValue(sandbox->walletDir(), "version").toString(), QStringLiteral("2"));
    QCOMPARE(stateValue(sandbox->walletDir(), "download").toBool(), true);
    QCOMPARE(readTree(sandbox->stagingDir()), staged);
    QVERIFY(!QFile::exists(sandbox->backupDir()));
    // The tool starts the wallet only after a success; the updater starts it
    // again, once.
    const QString walletExe = sandbox->walletDir() + "/ZEVCOINWallet.exe";
    QCOMPARE(readFile(walletRecord), (walletExe + '\n' + walletExe + '\n').toUtf8());
}

void TestRoads::updaterReplacesItself()
{
    QVERIFY(prepare());
    // A newer build of the updater: the same program with a marker appended.
    const QString newUpdater = sandbox->path("new/ZEVUpdate.exe");
    QVERIFY(QDir().mkpath(sandbox->path("new")));
    QVERIFY(copyExecutable(programDir() + "/ZEVUpdate.exe", newUpdater));
    {
        QFile file(newUpdater);
        QVERIFY(file.open(QIODevice::Append));
        file.write("\nZEV build marker 1.0.7.0\n");
    }
    QVERIFY(publishRelease2({"--updater", newUpdater}));

    QCOMPARE(runUpdater({"download", config}), int(Outcome::UpdaterStaged));
    // The tool swaps the executable and starts it in run mode "update", which
    // goes straight to the file index and stages the wallet files.
    const QByteArray expected = readFile(newUpdater);
    QVERIFY(waitFor([&] { return readFile(sandbox->walletDir() + "/ZEVUpdate.exe") == expected; },
                    20000));
    QCOMPARE(readFile(sandbox->backupDir() + "/ZEVUpdate.exe"),
             readFile(programDir() + "/ZEVUpdate.exe"));
    QVERIFY(waitFor([&] { return stateValue(sandbox->walletDir(), "version").toString() == "2"; },
                    30000));
    // The restarted updater's notice, and any tool it started.
    QTest::qWait(testBuildWaits.noticePauseMs + testBuildWaits.resultHoldMs + 2000);

    // Like every run mode, "update" first starts the tool in apply mode. When
    // that start is slower than the download, it finds the fresh list and
    // installs it at once; otherwise the release waits staged for "install".
    if (QFile::exists(sandbox->stagingDir())) {
        QVERIFY(QFile::exists(sandbox->stagingDir() + "/update_file_index.json"));
        QCOMPARE(readFile(sandbox->stagingDir() + "/ZEVUpdate.exe"), expected);
        QCOMPARE(readFile(sandbox->stagingDir() + "/2/wallet.dll"), release2.value("wallet.dll"));
        QCOMPARE(stateValue(sandbox->walletDir(), "download").toBool(), true);
        QCOMPARE(stateValue(sandbox->walletDir(), "update").toBool(), true);
    } else {
        QCOMPARE(readFile(sandbox->walletDir() + "/wallet.dll"), release2.value("wallet.dll"));
        QCOMPARE(stateValue(sandbox->walletDir(), "update").toBool(), false);
    }
    QCOMPARE(readFile(sandbox->walletDir() + "/ZEVUpdate.exe"), expected);
}

// Installed by the system's package manager (a dpkg database of its own
// naming both programs as the package's files): a newer updater on the
// server is not fetched, the release is, and the install runs the packaged
// tool as it lies instead of writing the carried one over it.
void TestRoads::packagedProgramsStayAsTheyAre()
{
    QVERIFY(prepare());
    QVERIFY(sandbox->installProgram("ZEVUpTool.exe"));
    const QString updater = sandbox->walletDir() + "/ZEVUpdate.exe";
    const QString tool = sandbox->walletDir() + "/ZEVUpTool.exe";
    {
        QFile file(tool); // the packaged tool, told apart by a marker
        QVERIFY(file.open(QIODevice::Append));
        file.write("\npackaged\n");
    }
    const QByteArray packagedUpdater = readFile(updater);
    const QByteArray packagedTool = readFile(tool);
    const QString admin = sandbox->path("dpkg");
    QVERIFY(writeFile(admin + "/info/zev-wallet-updater.list",
                      ("/.\n" + sandbox->walletDir() + "\n" + updater + "\n" + tool + "\n").toUtf8()));
    QVERIFY(writeFile(admin + "/info/other.list", "/usr/bin/other\n"));

    const QString newUpdater = sandbox->path("new/ZEVUpdate.exe");
    QVERIFY(QDir().mkpath(sandbox->path("new")));
    QVERIFY(copyExecutable(programDir() + "/ZEVUpdate.exe", newUpdater));
    {
        QFile file(newUpdater);
        QVERIFY(file.open(QIODevice::Append));
        file.write("\nZEV build marker 1.0.7.0\n");
    }
    QVERIFY(publishRelease2({"--updater", newUpdater}));

    const auto run = [&](const QStringList &arguments) {
        QProcess process;
        QProcessEnvironment env = sandbox->environment();
        env.insert("ZEV_UPDATE_BASE_URL", server->url("/download/update/"));
        env.insert("DPKG_ADMINDIR", admin);
        process.setProcessEnvironment(env);
        process.start(updater, arguments);
        return finishProgramRun(process);
    };
    const ProgramRun download = run({"download", config});
    QVERIFY2(download.exitCode == int(Outcome::Staged), download.log.constData());
    QVERIFY2(download.logs(QString("updater updates are left to the package manager: \"%1\" "
                                   "belongs to package \"zev-wallet-updater\"")
                               .arg(updater)),
             download.log.constData());
    QVERIFY(!download.logs("ZEVUpdate.exe.")); // its package was never asked for
    QCOMPARE(readFile(updater), packagedUpdater);

    const ProgramRun install = run({"install", config});
    QVERIFY2(install.exitCode == int(Outcome::Installed), install.log.constData());
    QVERIFY2(install.logs(QString("install tool left to the package manager: \"%1\"").arg(tool)),
             install.log.constData());
    QCOMPARE(readFile(tool), packagedTool);
    QCOMPARE(readFile(updater), packagedUpdater);
    QCOMPARE(readFile(sandbox->walletDir() + "/wallet.dll"), release2.value("wallet.dll"));
}

QTEST_GUILESS_MAIN(TestRoads)
#include "tst_roads.moc"
