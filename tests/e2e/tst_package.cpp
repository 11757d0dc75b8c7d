// The Debian package as cpack makes it from a release build (with the test
// keys built in): the updater and the tool in the wallet directory, the
// polkit action naming the installed tool. The unsigned development build
// the tests run is refused.
#include "testsupport.h"

#include <QtTest>

using namespace testsupport;

namespace {

bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
         const QString &workingDir = QString(), bool mergeErrors = false)
{
    QProcess process;
    process.setWorkingDirectory(workingDir);
    process.setProcessChannelMode(mergeErrors ? QProcess::MergedChannels
                                              : QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(900000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (output)
        *output = process.readAllStandardOutput();
    return ok;
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void unsignedBuildIsNotPackaged();
    void debLaysOutOnePrefix();
    void packageCarriesTheBuiltBytes();
    void debIsLintianClean();

private:
    QTemporaryDir out;
    QString deb;
    QString buildBin; // the release build's programs, as a vendor publishes them
};

void TestPackage::initTestCase()
{
    if (QStandardPaths::findExecutable("dpkg-deb").isEmpty() || QStandardPaths::findExecutable("cpack").isEmpty())
        QSKIP("needs cpack and dpkg-deb");
    // A release build of the two programs beside the test build, kept for
    // the next run: the first test key stands for the vendor's.
    const QString buildDir = QDir(binDir() + "/../package-release").absolutePath();
    buildBin = buildDir + "/bin";
    const QByteArray key = readFile(sourceDir() + "/tests/e2e/fixtures/keys/first.key.pub").trimmed();
    QStringList configure{"-S", sourceDir(), "-B", buildDir, "-G", "Ninja",
                          "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DZEV_BUILD_TESTS=OFF",
                          "-DZEV_UPDATE_PUBLIC_KEYS=" + QString::fromLatin1(key)};
    if (!QStandardPaths::findExecutable("ccache").isEmpty())
        configure << "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache" << "-DCMAKE_C_COMPILER_LAUNCHER=ccache";
    QVERIFY(run("cmake", configure));
    QVERIFY(run("cmake", {"--build", buildDir, "--target", "ZEVUpdate", "ZEVUpTool",
                          "zev_package_docs"}));
    QVERIFY(run("cpack", {"-G", "DEB", "-B", out.path(), "--config", buildDir + "/CPackConfig.cmake"},
                nullptr, buildDir));
    const QStringList debs = QDir(out.path()).entryList({"*.deb"}, QDir::Files);
    QCOMPARE(debs, QStringList{"zev-wallet-updater_1.0.6.0_amd64.deb"});
    deb = out.filePath(debs.first());
}

// The tests' own build has no keys: its tool would install unsigned
// updates as root, so it is never packaged.
void TestPackage::unsignedBuildIsNotPackaged()
{
    const QString buildDir = QDir(binDir() + "/..").absolutePath();
    QTemporaryDir refused;
    QByteArray output;
    QVERIFY(!run("cpack", {"-G", "DEB", "-B", refused.path(), "--config",
                           buildDir + "/CPackConfig.cmake"},
                 &output, buildDir, true));
    QVERIFY2(output.contains("unsigned development build"), output.constData());
    QVERIFY(QDir(refused.path()).entryList({"*.deb"}, QDir::Files).isEmpty());
}

void TestPackage::debLaysOutOnePrefix()
{

    QByteArray depends;
    QVERIFY(run("dpkg-deb", {"-f", deb, "Depends"}, &depends));
    QVERIFY2(depends.startsWith("pkexec") && depends.contains("libqt5core5a"), depends.constData());

    const QString root = out.filePath("root");
    QVERIFY(run("dpkg-deb", {"-x", deb, root}));
    for (const char *program : {"ZEVUpdate.exe", "ZEVUpTool.exe"})
        QVERIFY(QFileInfo(root + "/opt/zev-wallet/" + program).isExecutable());
    const QByteArray policy = readFile(root + "/usr/share/polkit-1/actions/org.zevcoin.wallet.update.policy");
    QVERIFY(policy.contains("<action id=\"org.zevcoin.wallet.update\">"));
    QVERIFY(policy.contains(
        "<annotate key=\"org.freedesktop.policykit.exec.path\">/opt/zev-wallet/ZEVUpTool.exe</annotate>"));
    QVERIFY(policy.contains("<allow_active>auth_admin_keep</allow_active>"));

    QByteArray contents;
    QVERIFY(run("dpkg-deb", {"-c", deb}, &contents));
    QStringList files; // nothing else is laid out
    for (const QByteArray &line : contents.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('d'))
            files << QString::fromUtf8(line.simplified().split(' ').last());
    }
    files.sort();
    QCOMPARE(files, (QStringList{"./opt/zev-wallet/ZEVUpTool.exe", "./opt/zev-wallet/ZEVUpdate.exe",
                                 "./usr/share/doc/zev-wallet-updater/changelog.gz",
                                 "./usr/share/doc/zev-wallet-updater/copyright",
                                 "./usr/share/lintian/overrides/zev-wallet-updater",
                                 "./usr/share/polkit-1/actions/org.zevcoin.wallet.update.policy"}));
}

// One build of each program: the packaged updater and tool are the build
// tree's bytes (what a vendor publishes to the server, so a packaged
// updater is not taken for an older one), stripped, and the tool the
// updater carries and writes out is the packaged tool byte for byte (so
// the package's files stay as dpkg installed them).
void TestPackage::packageCarriesTheBuiltBytes()
{
    const QString root = out.filePath("carried");
    QVERIFY(run("dpkg-deb", {"-x", deb, root}));
    const QByteArray updater = readFile(root + "/opt/zev-wallet/ZEVUpdate.exe");
    const QByteArray tool = readFile(root + "/opt/zev-wallet/ZEVUpTool.exe");
    QVERIFY(!updater.isEmpty() && !tool.isEmpty());
    QCOMPARE(md5Hex(updater), md5Hex(readFile(buildBin + "/ZEVUpdate.exe")));
    QCOMPARE(md5Hex(tool), md5Hex(readFile(buildBin + "/ZEVUpTool.exe")));
    QCOMPARE(updater.count(tool), 1);
    for (const QString &program : {root + "/opt/zev-wallet/ZEVUpdate.exe",
                                   root + "/opt/zev-wallet/ZEVUpTool.exe"}) {
        QByteArray sections;
        QVERIFY(run("readelf", {"-S", "-W", program}, &sections));
        QVERIFY2(!sections.contains(".symtab") && !sections.contains(".debug_info"),
                 qPrintable(program));
        QVERIFY(sections.contains(".gnu_debuglink"));
    }
    qInfo() << "packaged updater" << updater.size() << "bytes, carrying the tool of" << tool.size();
}

// Errors only: informational tags (hardening flags, .comment sections) are
// reported but do not fail.
void TestPackage::debIsLintianClean()
{
    if (QStandardPaths::findExecutable("lintian").isEmpty())
        QSKIP("lintian is not installed (scripts/deps.sh installs it)");
    QByteArray report;
    const bool clean = run("lintian", {"--fail-on", "error", "--tag-display-limit", "0", deb}, &report);
    QVERIFY2(clean, report.constData());
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
