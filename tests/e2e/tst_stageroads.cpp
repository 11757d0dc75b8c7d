// Releasing in stages, end to end: zev-publish (with --rollout, --channel and
// the rollout command) into a real nginx, the keyed updater and its install
// tool. A wallet outside a release's share stays where it is and says so; a
// widened share reaches it; a halt reaches a release already staged and the
// tool refuses it; beta and stable wallets share one server, and neither
// takes the other's documents from a mirror.
#include "nginxserver.h"
#include "outcome.h"
#include "rollout.h"
#include "testbuildwaits.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QSettings>
#include <QtTest>

using namespace testsupport;

namespace {

const QString basePath = QStringLiteral("/download/update/");
const QByteArray walletNumber = "00112233445566778899aabbccddeeff";

QString keyPath()
{
    return QStringLiteral(ZEV_TEST_KEYS) + "/first.key";
}

QString updaterPath()
{
    return binDir() + "/keyed/ZEVUpdate.exe";
}

Tree walletRelease(int release)
{
    const QByteArray n = QByteArray::number(release);
    return {{"ZEVUpdate.exe", readFile(updaterPath())},
            {"ZEVCOINWallet.exe", "release " + n + " wallet"},
            {"lang/zh_CN.qm", "translations of release " + n}};
}

// Every file below `dir` but the manifest and its signature.
Tree servedBesidesManifest(const QString &dir)
{
    Tree tree = readTree(dir);
    for (const QString &name : tree.keys()) {
        if (name.endsWith("config.json") || name.endsWith("config.json.sig"))
            tree.remove(name);
    }
    return tree;
}

} // namespace

class TestStageRoads : public QObject
{
    Q_OBJECT

private slots:
    void widenedShare();
    void haltedAfterStaging_data();
    void haltedAfterStaging();
    void channels();
    void mirrorOfAnotherChannel_data();
    void mirrorOfAnotherChannel();

private:
    // A wallet at release 11 with the keyed updater, its rollout number
    // `walletNumber`, its configuration naming `channel` (none: empty).
    static bool prepare(Sandbox &sandbox, const QString &channel = QString())
    {
        if (!copyExecutable(updaterPath(), sandbox.walletDir() + "/ZEVUpdate.exe"))
            return false;
        const Tree installed = walletRelease(11);
        for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
            if (it.key() != "ZEVUpdate.exe" &&
                !writeFile(sandbox.walletDir() + '/' + it.key(), it.value()))
                return false;
        }
        QSettings(sandbox.walletDir() + "/version.ini", QSettings::IniFormat)
            .setValue("version", "11");
        QByteArray config = "[settings]\nlanguage=English\n";
        if (!channel.isEmpty())
            config += "[update]\nchannel=" + channel.toUtf8() + "\n";
        return writeFile(configPath(sandbox), config) &&
               writeFile(sandbox.home() + "/AppData/Roaming/ZEVUpdate.rollout",
                         walletNumber + "\n");
    }

    static QString configPath(const Sandbox &sandbox) { return sandbox.path("wallet.ini"); }

    static bool publish(const Sandbox &sandbox, const NginxServer &server, int release,
                        const QStringList &options = {})
    {
        const QString releaseDir =
            sandbox.path("release-" + QString::number(release) + options.join('-'));
        return writeTree(releaseDir, walletRelease(release)) &&
               runPublisher(QStringList{"--release", QString::number(release), "--base-url",
                                        server.url(basePath), "--signing-key", keyPath(),
                                        "--expires", "30"} +
                                options + QStringList{releaseDir, server.root() + basePath},
                            sandbox.environment());
    }

    static bool changeRollout(const NginxServer &server, int percent,
                              const QStringList &options = {})
    {
        return runPublisher(QStringList{"rollout", "--percent", QString::number(percent),
                                        "--signing-key", keyPath()} +
                            options + QStringList{server.root() + basePath});
    }

    static ProgramRun check(const Sandbox &sandbox, const NginxServer &server,
                            const QString &mode = "download")
    {
        return runWalletUpdater(sandbox, server.url(basePath), {mode, configPath(sandbox)});
    }
};

// Outside the share by one point, the wallet stays at its release and ends
// "up to date"; one point more and it stages the release. Nothing but the
// manifest is published again.
void TestStageRoads::widenedShare()
{
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox) && server.start());
    const int place = rollout::placeOf(walletNumber, 12);
    QVERIFY(publish(sandbox, server, 12, {"--rollout", QString::number(place)}));
    const Tree before = servedBesidesManifest(server.root() + basePath);

    const ProgramRun outside = check(sandbox, server);
    QCOMPARE(outside.exitCode, int(Outcome::UpToDate));
    QVERIFY2(outside.log.contains(QStringLiteral("release 12 not yet offered to this wallet "
                                                 "(rollout %1 %)")
                                      .arg(place)
                                      .toUtf8()),
             outside.log.constData());
    QCOMPARE(stateValue(sandbox, "version").toString(), QString("11"));
    QVERIFY(!QFile::exists(sandbox.stagingDir() + "/update_file_index.json"));
    for (const QString &request : server.requests())
        QVERIFY2(!request.contains("file_index") && !request.contains(".zip"), qPrintable(request));
    // Kept: the same place on every check.
    QCOMPARE(readFile(sandbox.home() + "/AppData/Roaming/ZEVUpdate.rollout").trimmed(),
             walletNumber);

    QVERIFY(changeRollout(server, place + 1));
    QVERIFY(servedBesidesManifest(server.root() + basePath) == before);
    const ProgramRun inside = check(sandbox, server);
    QCOMPARE(inside.exitCode, int(Outcome::Staged));
    QCOMPARE(stateValue(sandbox, "version").toString(), QString("12"));
}

void TestStageRoads::haltedAfterStaging_data()
{
    QTest::addColumn<QString>("change"); // after the download, before the install
    QTest::newRow("halted, the install fetches the halt") << "halt";
    QTest::newRow("halted, a check brought the halt") << "halt, check";
    QTest::newRow("wallet moved to beta") << "beta";
    QTest::newRow("widened, still installs") << "";
    QTest::newRow("server gone at the install: the staged manifest holds") << "server gone";
}

// A release staged at 100 % and halted before its install is refused by the
// install tool ("fail"), the wallet untouched; so is a staged stable release
// once the wallet follows beta.
void TestStageRoads::haltedAfterStaging()
{
    QFETCH(QString, change);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox) && server.start());
    QVERIFY(publish(sandbox, server, 12, {"--rollout", "50"}));
    QVERIFY(changeRollout(server, 100));
    QCOMPARE(check(sandbox, server).exitCode, int(Outcome::Staged));

    if (change.startsWith("halt"))
        QVERIFY(changeRollout(server, 0));
    if (change == "halt, check") {
        // A check stages the manifest it fetched, halt and all.
        const ProgramRun halted = runWalletUpdater(sandbox, server.url(basePath), QStringList());
        QCOMPARE(halted.exitCode, int(Outcome::UpToDate));
        QVERIFY2(halted.log.contains("release 12 not yet offered to this wallet (rollout 0 %)"),
                 halted.log.constData());
    }
    if (change == "beta")
        QVERIFY(writeFile(configPath(sandbox), "[update]\nchannel=beta\n"));
    if (change == "server gone")
        server.stop();
    const Tree walletBefore = readTree(sandbox.walletDir());

    const ProgramRun install = check(sandbox, server, "install");
    const bool installs = change.isEmpty() || change == "server gone";
    QCOMPARE(install.exitCode, int(installs ? Outcome::Installed : Outcome::InstallFailed));
    if (change == "halt")
        QVERIFY2(install.log.contains("manifest refreshed release \"12\" rollout 0"),
                 install.log.constData());
    QTest::qWait(testBuildWaits.resultHoldMs + 1000);
    Tree wallet = readTree(sandbox.walletDir());
    wallet.remove("ZEVUpTool.exe");
    if (installs) {
        QCOMPARE(wallet.value("ZEVCOINWallet.exe"), walletRelease(12).value("ZEVCOINWallet.exe"));
        return;
    }
    Tree before = walletBefore;
    before.remove("ZEVUpTool.exe");
    QVERIFY(wallet == before);
    QVERIFY(QFile::exists(sandbox.stagingDir() + "/update_file_index.json"));
}

// One server, two channels: the stable wallet takes the stable release, the
// beta wallet the beta one, each from its own prefix.
void TestStageRoads::channels()
{
    Sandbox stable, beta;
    NginxServer server;
    QVERIFY(prepare(stable) && prepare(beta, "beta") && server.start());
    QVERIFY(publish(stable, server, 12));
    QVERIFY(publish(stable, server, 14, {"--channel", "beta"}));
    QVERIFY(QFile::exists(server.root() + basePath + "beta/config.json.sig"));

    QCOMPARE(check(stable, server).exitCode, int(Outcome::Staged));
    QCOMPARE(stateValue(stable, "version").toString(), QString("12"));
    for (const QString &request : server.requests())
        QVERIFY2(!request.contains("/beta/"), qPrintable(request));
    QCOMPARE(check(beta, server).exitCode, int(Outcome::Staged));
    QCOMPARE(stateValue(beta, "version").toString(), QString("14"));
    QVERIFY(server.requests().filter(basePath + "beta/config.json").size() > 0);

    // Back to stable: the signed stable release is older than the recorded
    // one and is not taken; the wallet waits for a newer stable release.
    QVERIFY(writeFile(configPath(beta), "[update]\nchannel=stable\n"));
    const ProgramRun back = check(beta, server);
    QCOMPARE(back.exitCode, int(Outcome::DocumentRefused));
    QVERIFY2(back.log.contains("is older than the recorded"), back.log.constData());
    QCOMPARE(stateValue(beta, "version").toString(), QString("14"));
    QVERIFY(publish(stable, server, 15));
    QCOMPARE(check(beta, server).exitCode, int(Outcome::Staged));
    QCOMPARE(stateValue(beta, "version").toString(), QString("15"));
}

void TestStageRoads::mirrorOfAnotherChannel_data()
{
    QTest::addColumn<QString>("wallet");   // its channel
    QTest::addColumn<QString>("document"); // what the mirror serves from the other channel
    QTest::newRow("beta manifest to a stable wallet") << ""
                                                      << "config.json";
    QTest::newRow("beta index to a stable wallet") << ""
                                                   << "file_index.json";
    QTest::newRow("stable manifest to a beta wallet") << "beta"
                                                      << "config.json";
    QTest::newRow("unusable channel") << "../stable"
                                      << "";
}

// Signed as they are, the other channel's documents are refused (11) and
// nothing is fetched or recorded.
void TestStageRoads::mirrorOfAnotherChannel()
{
    QFETCH(QString, wallet);
    QFETCH(QString, document);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, wallet) && server.start());
    QVERIFY(publish(sandbox, server, 12));
    QVERIFY(publish(sandbox, server, 14, {"--channel", "beta"}));
    const QString top = server.root() + basePath;
    if (!document.isEmpty()) {
        const QString from = wallet.isEmpty() ? top + "beta/" : top;
        const QString to = wallet.isEmpty() ? top : top + "beta/";
        for (const QString &name : {document, document + ".sig"})
            QVERIFY(writeFile(to + name, readFile(from + name)));
    }
    const ProgramRun run = check(sandbox, server);
    QCOMPARE(run.exitCode,
             int(document.isEmpty() ? Outcome::NothingToDo : Outcome::DocumentRefused));
    if (!document.isEmpty())
        QVERIFY2(run.log.contains("published for channel"), run.log.constData());
    QCOMPARE(stateValue(sandbox, "version").toString(), QString("11"));
    for (const QString &request : server.requests())
        QVERIFY2(!request.contains(".zip"), qPrintable(request));
}

QTEST_GUILESS_MAIN(TestStageRoads)
#include "tst_stageroads.moc"
