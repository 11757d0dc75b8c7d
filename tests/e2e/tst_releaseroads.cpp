// What a release is, on the vendor's road: zev-publish output served by a
// real nginx, fetched by the updater (the test build, and the keyed one with
// the test keys), installed by the install tool it carries. Each row is a
// release as publishers and mirrors really make them: without an updater,
// with a document that must be refused, with programs whose mode the signed
// release decides.
#include "nginxserver.h"
#include "outcome.h"
#include "releasesignature.h"
#include "testbuildwaits.h"
#include "testsupport.h"

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

using namespace testsupport;

namespace {

const QString basePath = QStringLiteral("/download/update/");
const QString walletExe = QStringLiteral("ZEVCOINWallet.exe");

QString keyPath(const QString &name)
{
    return QStringLiteral(ZEV_TEST_KEYS) + '/' + name + ".key";
}

QByteArray secretKey(const QString &name)
{
    return QByteArray::fromBase64(readFile(keyPath(name)).trimmed());
}

QString updaterPath(bool keyed)
{
    return keyed ? binDir() + "/keyed/ZEVUpdate.exe" : programDir() + "/ZEVUpdate.exe";
}

// A wallet program large enough that a patch from the release before is
// worth publishing, changed in a few places from release to release.
QByteArray walletProgram(int release)
{
    QByteArray bytes(512 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    for (int at = 4096; at < bytes.size(); at += 128 * 1024)
        bytes.replace(at, 16, QByteArray(16, char('a' + release % 26)));
    return bytes;
}

Tree walletRelease(int release)
{
    const QByteArray n = QByteArray::number(release);
    return {{walletExe, walletProgram(release)},
            {"plugins/platforms/qwindows.dll", "release " + n + " platform plugin"},
            {"lang/zh_CN.qm", "translations, unchanged"}};
}

bool isExecutable(const QString &path)
{
    return QFile::permissions(path) & QFileDevice::ExeOwner;
}

// The package of `member` as a mirror may re-pack it: the same bytes, the
// zip's attributes saying 0644.
bool repack(const QString &zipPath, const QString &member, const QByteArray &bytes)
{
    QFile::remove(zipPath);
    QuaZip zip(zipPath);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    QuaZipNewInfo info(member);
    info.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, info) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    zip.close();
    return file.getZipError() == ZIP_OK && zip.getZipError() == ZIP_OK;
}

// Whether a process runs the install tool the sandbox's updater wrote out.
bool toolRunning(const Sandbox &sandbox)
{
    const QString tool = QFileInfo(sandbox.walletDir() + "/ZEVUpTool.exe").canonicalFilePath();
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (QFileInfo("/proc/" + pid + "/exe").symLinkTarget() == tool)
            return true;
    }
    return false;
}

} // namespace

class TestReleaseRoads : public QObject
{
    Q_OBJECT

private slots:
    void releaseWithoutUpdater_data();
    void releaseWithoutUpdater();
    void refused_data();
    void refused();
    void programModes_data();
    void programModes();
    void olderReleaseRefused_data();
    void olderReleaseRefused();
    void droppedFile_data();
    void droppedFile();

private:
    // A sandbox with the updater installed, release 11 in the wallet and in
    // the state file.
    static bool prepare(Sandbox &sandbox, bool keyed)
    {
        if (!copyExecutable(updaterPath(keyed), sandbox.walletDir() + "/ZEVUpdate.exe"))
            return false;
        if (!writeTree(sandbox.walletDir(), walletRelease(11)) ||
            !QFile::setPermissions(sandbox.walletDir() + '/' + walletExe,
                                   QFile::permissions(updaterPath(keyed))))
            return false;
        QSettings(sandbox.walletDir() + "/version.ini", QSettings::IniFormat)
            .setValue("version", "11");
        return writeFile(sandbox.path("wallet.ini"), "[settings]\nlanguage=English\n");
    }

    // zev-publish of `files` as release 12 (or `release`), the wallet
    // program executable, with the installed updater unless `withUpdater` is
    // false, signed with the first key when `keyed`.
    static bool publish(const Sandbox &sandbox, const NginxServer &server, const Tree &files,
                        bool keyed, bool withUpdater = true,
                        const QStringList &extra = QStringList(), int release = 12)
    {
        const QString number = QString::number(release);
        const QString releaseDir = sandbox.path("release-" + number);
        if (!writeTree(releaseDir, files) ||
            !QFile::setPermissions(releaseDir + '/' + walletExe,
                                   QFile::permissions(updaterPath(keyed))))
            return false;
        QStringList arguments{"--release", number, "--base-url", server.url(basePath)};
        if (withUpdater)
            arguments << "--updater" << sandbox.walletDir() + "/ZEVUpdate.exe";
        if (keyed)
            arguments << "--signing-key" << keyPath("first") << "--expires"
                      << "30";
        return runPublisher(arguments + extra + QStringList{releaseDir, server.root() + basePath},
                            sandbox.environment());
    }

    // Rewrites a served document, and signs the result as a holder of the
    // vendor's key could when `keyed`.
    static bool rewrite(const NginxServer &server, const QString &document, bool keyed,
                        const std::function<void(QJsonObject &)> &change)
    {
        const QString path = server.root() + basePath + document;
        QJsonObject object = QJsonDocument::fromJson(readFile(path)).object();
        change(object);
        const QByteArray bytes = QJsonDocument(object).toJson();
        return writeFile(path, bytes) &&
               (!keyed || writeFile(path + ".sig",
                                    releasesignature::signatureFile(bytes, secretKey("first"))));
    }

    static bool changeEntry(const NginxServer &server, bool keyed, const QString &name,
                            const std::function<void(QJsonObject &)> &change)
    {
        return rewrite(server, "file_index.json", keyed, [&](QJsonObject &index) {
            QJsonArray list = index.value("file_list").toArray();
            for (int i = 0; i < list.size(); ++i) {
                QJsonObject entry = list.at(i).toObject();
                if (entry.value("file_name") == name)
                    change(entry);
                list.replace(i, entry);
            }
            index.insert("file_list", list);
        });
    }

    static ProgramRun run(const Sandbox &sandbox, const NginxServer &server, const QString &mode)
    {
        return runWalletUpdater(sandbox, server.url(basePath), {mode, sandbox.path("wallet.ini")});
    }

    static int install(const Sandbox &sandbox, const NginxServer &server)
    {
        const int code = run(sandbox, server, "install").exitCode;
        // The tool ends after holding its report.
        QTest::qWait(testBuildWaits.resultHoldMs + 1000);
        return code;
    }
};

void TestReleaseRoads::releaseWithoutUpdater_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::newRow("updater without keys") << false;
    QTest::newRow("keyed updater, signed release") << true;
}

// A release published without an updater is a release like any other: the
// installed updater stays, nothing asks for an updater package.
void TestReleaseRoads::releaseWithoutUpdater()
{
    QFETCH(bool, keyed);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, keyed) && server.start());
    const QByteArray updaterBefore = readFile(sandbox.walletDir() + "/ZEVUpdate.exe");
    const Tree release = walletRelease(12);
    QVERIFY(publish(sandbox, server, release, keyed, false));

    const ProgramRun staged = run(sandbox, server, "download");
    QCOMPARE(staged.exitCode, int(Outcome::Staged));
    for (const QString &request : server.requests())
        QVERIFY2(!request.contains("ZEVUpdate.exe"), qPrintable(request));
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("12"));

    QCOMPARE(install(sandbox, server), int(Outcome::Installed));
    const Tree wallet = readTree(sandbox.walletDir());
    QCOMPARE(wallet.value(walletExe), release.value(walletExe));
    QCOMPARE(wallet.value("plugins/platforms/qwindows.dll"),
             release.value("plugins/platforms/qwindows.dll"));
    QCOMPARE(wallet.value("ZEVUpdate.exe"), updaterBefore);
}

void TestReleaseRoads::refused_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("logLine");
    for (const bool keyed : {false, true}) {
        const QString tail = keyed ? QStringLiteral(", keyed") : QString();
        // The tool puts only "ZEVUpdate.exe" in place: another name would be
        // staged as the updater on every run and never installed.
        QTest::newRow(qPrintable("updater under another name" + tail))
            << keyed << "updater name" << int(Outcome::DocumentRefused)
            << R"("the updater is named ZEVUpdateNew.exe")";
        // A digest names the package and where a patch's result is staged.
        QTest::newRow(qPrintable("hash in upper case" + tail))
            << keyed << "upper-case hash" << int(Outcome::DocumentRefused)
            << R"("unreadable hash for ZEVCOINWallet.exe")";
        QTest::newRow(qPrintable("hash of 31 digits" + tail))
            << keyed << "short hash" << int(Outcome::DocumentRefused)
            << R"("unreadable hash for ZEVCOINWallet.exe")";
        QTest::newRow(qPrintable("list cannot be written" + tail))
            << keyed << "list" << int(Outcome::StagingFailed) << "list fail";
    }
    // Signed, every download has a bound: an updater offered without its
    // size is refused before a byte of it is asked for.
    QTest::newRow("signed updater without its size, keyed")
        << true << "unsized updater" << int(Outcome::DocumentRefused)
        << R"("no size or sha256 for the updater")";
}

// Each ends the run at once with its code and one line, nothing recorded.
void TestReleaseRoads::refused()
{
    QFETCH(bool, keyed);
    QFETCH(QString, fault);
    QFETCH(int, outcome);
    QFETCH(QString, logLine);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, keyed) && server.start());
    QVERIFY(publish(sandbox, server, walletRelease(12), keyed));
    const QString otherUpdater = md5Hex("a newer updater");
    if (fault == "updater name")
        QVERIFY(rewrite(server, "config.json", keyed, [&](QJsonObject &manifest) {
            manifest.insert("update_system_name", "ZEVUpdateNew.exe");
            manifest.insert("update_system_md5", otherUpdater);
        }));
    if (fault == "unsized updater")
        QVERIFY(rewrite(server, "config.json", keyed, [&](QJsonObject &manifest) {
            manifest.insert("update_system_md5", otherUpdater);
            manifest.remove("update_system_package_size");
        }));
    if (fault == "upper-case hash" || fault == "short hash")
        QVERIFY(changeEntry(server, keyed, walletExe, [&](QJsonObject &entry) {
            const QString hash = entry.value("hash").toString();
            entry.insert("hash", fault == "short hash" ? hash.left(31) : hash.toUpper());
        }));
    if (fault == "list")
        QVERIFY(QDir().mkpath(sandbox.stagingDir() + "/update_file_index.json/in the way"));
    const Tree walletBefore = readTree(sandbox.walletDir());

    const ProgramRun refused = run(sandbox, server, "download");
    QCOMPARE(refused.exitCode, outcome);
    QVERIFY2(refused.logs(logLine), refused.log.right(2000));
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("11"));
    QVERIFY(!stateValue(sandbox, "download").isValid());
    QVERIFY(!stateValue(sandbox, "update").isValid());
    QVERIFY(!QFileInfo(sandbox.stagingDir() + "/update_file_index.json").isFile());
    QVERIFY(readTree(sandbox.walletDir()) == walletBefore);
    if (fault != "list") {
        for (const QString &request : server.requests())
            QVERIFY2(!request.contains(".zip"), qPrintable(request));
    }
}

void TestReleaseRoads::programModes_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<QString>("road");
    for (const bool keyed : {false, true}) {
        const QString tail = keyed ? QStringLiteral(", keyed") : QString();
        QTest::newRow(qPrintable("package" + tail)) << keyed << "package";
        QTest::newRow(qPrintable("package re-packed 0644 by a mirror" + tail))
            << keyed << "repacked";
        QTest::newRow(qPrintable("patch from the installed program" + tail)) << keyed << "patch";
    }
}

// A program of the release is installed executable whatever road it took:
// its mode is the release's word, not the zip's or the staged file's.
void TestReleaseRoads::programModes()
{
    QFETCH(bool, keyed);
    QFETCH(QString, road);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, keyed) && server.start());
    QVERIFY(isExecutable(sandbox.walletDir() + '/' + walletExe));
    const Tree release = walletRelease(12);
    QStringList extra;
    if (road == "patch") {
        const QString earlier = sandbox.path("release-11");
        QVERIFY(writeTree(earlier, walletRelease(11)));
        extra << "--previous" << earlier;
    }
    QVERIFY(publish(sandbox, server, release, keyed, true, extra));
    if (road == "repacked") {
        const QString package =
            server.root() + basePath + walletExe + '.' + md5Hex(release.value(walletExe)) + ".zip";
        QVERIFY(repack(package, walletExe, release.value(walletExe)));
        const qint64 size = QFileInfo(package).size();
        QVERIFY(changeEntry(server, keyed, walletExe, [&](QJsonObject &entry) {
            if (entry.contains("package_size"))
                entry.insert("package_size", double(size));
        }));
    }

    const ProgramRun staged = run(sandbox, server, "download");
    QCOMPARE(staged.exitCode, int(Outcome::Staged));
    const bool patched =
        !server.requests().filter(QRegularExpression(walletExe + "\\..*\\.(zst|zvd)$")).isEmpty();
    QCOMPARE(patched, road == "patch");
    QCOMPARE(install(sandbox, server), int(Outcome::Installed));
    const QString installed = sandbox.walletDir() + '/' + walletExe;
    QCOMPARE(readFile(installed), release.value(walletExe));
    QVERIFY2(isExecutable(installed),
             qPrintable(QString::number(QFile::permissions(installed), 16)));
    QVERIFY(!isExecutable(sandbox.walletDir() + "/plugins/platforms/qwindows.dll"));
}

void TestReleaseRoads::olderReleaseRefused_data()
{
    QTest::addColumn<QString>("replay");
    QTest::newRow("older signed release, version.ini gone") << "release";
    QTest::newRow("older signed manifest's updater, no version resource") << "updater";
}

// Release 12 is installed through the tool; then the network serves what
// the vendor signed for release 11, which is still unexpired. The tool's own
// record refuses it, whatever the wallet folder's version.ini says or lacks,
// and whether or not the programs carry a version resource.
void TestReleaseRoads::olderReleaseRefused()
{
    QFETCH(QString, replay);
    if (!QFileInfo::exists("/proc/self/exe"))
        QSKIP("needs /proc to tell when the install tool has ended");
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, true) && server.start());
    const Tree release12 = walletRelease(12);
    QVERIFY(publish(sandbox, server, release12, true));
    QCOMPARE(run(sandbox, server, "download").exitCode, int(Outcome::Staged));
    QCOMPARE(install(sandbox, server), int(Outcome::Installed));
    const Tree installed = readTree(sandbox.walletDir());
    QCOMPARE(installed.value(walletExe), release12.value(walletExe));

    // What release 11 was published with: its files and an updater of its
    // own (a build other than the installed one).
    const QString oldUpdater = sandbox.path("old/ZEVUpdate.exe");
    QVERIFY(QDir().mkpath(sandbox.path("old")));
    QVERIFY(copyExecutable(updaterPath(true), oldUpdater));
    {
        QFile file(oldUpdater);
        QVERIFY(file.open(QIODevice::Append));
        file.write("\nZEV build of release 11\n");
    }
    const QString oldTree = sandbox.path("old-server");
    const QString releaseDir = sandbox.path("release-11");
    QVERIFY(writeTree(releaseDir, walletRelease(11)));
    QVERIFY(runPublisher({"--release", "11", "--base-url", server.url(basePath), "--updater",
                          oldUpdater, "--signing-key", keyPath("first"), "--expires", "30",
                          releaseDir, oldTree},
                         sandbox.environment()));
    const QString served = server.root() + basePath;
    if (replay == "release") {
        QVERIFY(QFile::remove(sandbox.walletDir() + "/version.ini"));
        for (const QString name : {"file_index.json", "file_index.json.sig"}) {
            QFile::remove(served + name);
            QVERIFY(QFile::copy(oldTree + '/' + name, served + name));
        }
        const Tree packages = readTree(oldTree);
        for (auto it = packages.cbegin(); it != packages.cend(); ++it) {
            if (it.key().endsWith(".zip") && !it.key().startsWith("ZEVUpdate.exe"))
                QVERIFY(writeFile(served + it.key(), it.value()));
        }
        // Nothing recorded in the wallet folder: the updater takes release
        // 11 for new, and the tool is the one that knows better.
        const ProgramRun staged = run(sandbox, server, "download");
        QVERIFY2(staged.exitCode == int(Outcome::Staged), staged.log.right(1200));
        QCOMPARE(install(sandbox, server), int(Outcome::InstallFailed));
    } else {
        const QString package = "ZEVUpdate.exe." + md5Hex(readFile(oldUpdater)) + ".zip";
        for (const QString &name : {QString("config.json"), QString("config.json.sig"), package}) {
            QFile::remove(served + name);
            QVERIFY(QFile::copy(oldTree + '/' + name, served + name));
        }
        QCOMPARE(run(sandbox, server, "download").exitCode, int(Outcome::UpdaterStaged));
        // The tool is started detached, and may end before it is seen.
        waitFor([&] { return toolRunning(sandbox); }, 10000);
        QVERIFY(waitFor([&] { return !toolRunning(sandbox); }, 30000));
    }
    Tree after = readTree(sandbox.walletDir());
    after.remove("version.ini");
    Tree before = installed;
    before.remove("version.ini");
    QVERIFY(after == before);
}

void TestReleaseRoads::droppedFile_data()
{
    QTest::addColumn<bool>("keyed");
    QTest::addColumn<bool>("rollback");
    for (const bool keyed : {false, true}) {
        const QString tail = keyed ? QStringLiteral(", keyed") : QString();
        QTest::newRow(qPrintable("dropped file removed" + tail)) << keyed << false;
        QTest::newRow(qPrintable("dropped file put back by a rollback" + tail)) << keyed << true;
    }
}

// Release 12 brings lang/en.qm, release 13 no longer has it: installing 13
// removes it (its copy saved with the backups), and a rollback of 13 puts
// it back.
void TestReleaseRoads::droppedFile()
{
    QFETCH(bool, keyed);
    QFETCH(bool, rollback);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, keyed) && server.start());
    Tree release12 = walletRelease(12);
    release12.insert("lang/en.qm", "English, release 12");
    QVERIFY(publish(sandbox, server, release12, keyed));
    QCOMPARE(run(sandbox, server, "download").exitCode, int(Outcome::Staged));
    QCOMPARE(install(sandbox, server), int(Outcome::Installed));
    const Tree installed = readTree(sandbox.walletDir());
    QCOMPARE(installed.value("lang/en.qm"), release12.value("lang/en.qm"));

    const Tree release13 = walletRelease(13);
    QVERIFY(!release13.contains("lang/en.qm"));
    QVERIFY(publish(sandbox, server, release13, keyed, true, {}, 13));
    QCOMPARE(run(sandbox, server, "download").exitCode, int(Outcome::Staged));
    if (rollback)
        QVERIFY(QFile::remove(sandbox.stagingDir() + "/13/plugins/platforms/qwindows.dll"));
    QCOMPARE(install(sandbox, server), int(rollback ? Outcome::InstallFailed : Outcome::Installed));

    Tree wallet = readTree(sandbox.walletDir());
    wallet.remove("version.ini");
    if (rollback) {
        Tree before = installed;
        before.remove("version.ini");
        QVERIFY(wallet == before);
        return;
    }
    QVERIFY(!wallet.contains("lang/en.qm"));
    QCOMPARE(wallet.value(walletExe), release13.value(walletExe));
    QCOMPARE(wallet.value("lang/zh_CN.qm"), release13.value("lang/zh_CN.qm"));
}

QTEST_GUILESS_MAIN(TestReleaseRoads)
#include "tst_releaseroads.moc"
