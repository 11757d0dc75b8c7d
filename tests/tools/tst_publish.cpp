/*
 * Drives the built zev-publish program as a separate process and checks its exit status, its
 * printed text and the files it leaves. Each test row gets a new Sandbox, writes a release folder
 * into it, publishes, and reads the documents back with readManifest() and readFileIndex() and the
 * packages with openPackage(). Refusal tests look at the output folder as well, often with
 * snapshot() before and after, so that a failed run is seen to change nothing. Signing tests get
 * their keys from makeKey(), and patch tests rebuild any earlier release from evolvingRelease()
 * instead of keeping it.
 */
#include "patchapply.h"
#include "releasesignature.h"
#include "serverdocuments.h"
#include "testsupport.h"

#include <JlCompress.h>
#include <quazip.h>
#include <quazipfile.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

using namespace testsupport;

namespace {

// Ends with a slash because paths are appended to it directly and the publisher refuses a base URL
// without one. The tests only compare it with what the documents say; nothing is fetched from it.
const QString baseUrl = QStringLiteral("http://127.0.0.1:8080/download/update/");
const QString someMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");

QString fixture(const QString &name)
{
    return QStringLiteral(ZEV_TOOLS_FIXTURES) + QLatin1Char('/') + name;
}

// The same seed gives the same bytes, so a test can make a file again instead of storing it. A
// shorter result is the beginning of a longer one with the same seed, so files that must have
// nothing in common need different seeds.
QByteArray noise(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator.generate());
    return bytes;
}

// Every file below `dir` by relative path, hidden ones included.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    // A directory that does not exist gives an empty map. rolloutRefuses() relies on this for the
    // row in which no tree was published.
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Cuts off the directory and its slash: with "/tmp/s/out", 10 characters, the path
        // "/tmp/s/out/b/c.dll" is cut at 11 and leaves "b/c.dll". So `dir` has to come without a
        // trailing slash.
        files.insert(path.mid(dir.size() + 1), readFile(path));
    }
    return files;
}

// The one member of a package, as the updater names and unpacks it.
struct Package
{
    QStringList members;
    QByteArray contents;
};

// Failures are not reported: a package that cannot be opened gives no members and no contents, and
// the caller's comparison then fails. For an empty file the contents alone would look the same as
// a failure, and only the member list tells the two apart. Just the first member is read; a second
// one would show in the list.
Package openPackage(const QString &zipPath)
{
    Package package;
    QuaZip zip(zipPath);
    if (!zip.open(QuaZip::mdUnzip))
        return package;
    package.members = zip.getFileNameList();
    if (zip.goToFirstFile()) {
        QuaZipFile member(&zip);
        if (member.open(QIODevice::ReadOnly))
            package.contents = member.readAll();
    }
    return package;
}

struct Published
{
    // Stays -1 when the program timed out or was ended by a signal. No row expects -1, so such a
    // run fails the check of its exit status.
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

// Qt Test runs each private slot as a test, takes its rows from the slot with the same name plus
// "_data", and calls init() and cleanup() around every row. The helpers stand under plain
// `private` so that they are not taken for tests.
class TestPublish : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void publishesRelease();
    void samePackagesFromSameFiles();
    void packagesBelowBase();
    void updaterInManifest_data();
    void updaterInManifest();
    void refuses_data();
    void refuses();
    void publishedRelease_data();
    void publishedRelease();
    void warnsWhenVersionDoesNotRise();
    void helpNamesEveryOption();
    void keygen();
    void signsRelease();
    void unsignedOverSigned_data();
    void unsignedOverSigned();
    void patchesFromEarlierReleases_data();
    void patchesFromEarlierReleases();
    void patchesAreDeterministic();
    void refusesPrevious_data();
    void refusesPrevious();
    void rolloutResignsManifestOnly();
    void rolloutRefuses_data();
    void rolloutRefuses();
    void channelPrefix();
    void outputHoldsOnlyAPublishedTree_data();
    void outputHoldsOnlyAPublishedTree();
    void signingKeyBuiltIntoTheUpdater_data();
    void signingKeyBuiltIntoTheUpdater();
    void jsonSummary();
    void interruptLeavesNothing_data();
    void interruptLeavesNothing();

private:
    // "zev-publish keygen" into the sandbox; the secret key's path.
    QString makeKey(const QString &name);
    // Passes the arguments on as they are, for "keygen", "rollout" and "--help". The overload
    // after it is for publishing and puts the release number and base URL in front.
    Published publish(const QStringList &arguments);
    Published publish(const QString &release, const QString &releaseDir, const QString &outputDir,
                      const QStringList &options = {});
    // Adds and overwrites files but removes none, so what an earlier call wrote into the same
    // folder stays part of the release.
    void writeRelease(const QString &dir, const QMap<QString, QByteArray> &files);
    QMap<QString, QByteArray> standardRelease() const;
    // Three releases of a wallet: a large file and a library changed in
    // small places each time, a small file that changes whole, a file that
    // stays, one that comes in release 2.
    static QMap<QString, QByteArray> evolvingRelease(int release);
    void writeInstalledWallet(const QString &dir, int release);

    // Made by init() and dropped by cleanup(), so no file, key or published tree passes from one
    // row to the next.
    std::unique_ptr<Sandbox> sandbox;
};

void TestPublish::init()
{
    sandbox = std::make_unique<Sandbox>();
    // When a check fails in init(), Qt Test does not run the test function, so the tests can use
    // the sandbox without checking it again.
    QVERIFY(sandbox->isValid());
}

void TestPublish::cleanup()
{
    sandbox.reset();
}

// Runs zev-publish to its end in the sandbox's environment. Both output streams are collected
// while it runs and are read only after it has finished.
Published TestPublish::publish(const QStringList &arguments)
{
    QProcess process;
    process.setProcessEnvironment(sandbox->environment());
    process.start(binDir() + QStringLiteral("/zev-publish"), arguments);
    Published result;
    // Two minutes at most. A run that is still going is killed when `process` goes out of scope,
    // and the untouched result, -1 and no text, is returned for it as for a crash.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

Published TestPublish::publish(const QString &release, const QString &releaseDir,
                               const QString &outputDir, const QStringList &options)
{
    // The options come after --release and --base-url, so a row may give one of these again:
    // refuses_data() appends "--release 0" to "--release 42" and expects the 0 to be judged. The
    // two folders come last, release first and output second.
    return publish(
        QStringList{QStringLiteral("--release"), release, QStringLiteral("--base-url"), baseUrl} +
        options + QStringList{releaseDir, outputDir});
}

void TestPublish::writeRelease(const QString &dir, const QMap<QString, QByteArray> &files)
{
    // Needed for the folder itself even when `files` is empty.
    QDir().mkpath(dir);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY2(writeFile(dir + QLatin1Char('/') + it.key(), it.value()), qPrintable(it.key()));
}

// Seven files, of which five end up in the file index: ZEVUpdate.exe gets a package of its own
// named by the manifest, and ZEVUpTool.exe is left out. The rest cover a program with a version
// resource, an empty file, nested folders, and names with spaces and letters beyond ASCII. The
// noise seeds are fixed, so two calls give equal releases.
QMap<QString, QByteArray> TestPublish::standardRelease() const
{
    return {
        {QStringLiteral("ZEVCOINWallet.exe"), readFile(fixture(QStringLiteral("wallet.exe")))},
        {QStringLiteral("ZEVUpdate.exe"), readFile(fixture(QStringLiteral("updater.exe")))},
        {QStringLiteral("ZEVUpTool.exe"), QByteArrayLiteral("the tool travels inside the updater")},
        {QStringLiteral("empty.dat"), QByteArray()},
        {QStringLiteral("plugins/platforms/qwindows.dll"), noise(300 * 1024, 1)},
        {QStringLiteral("文档/说明 1.txt"), QStringLiteral("说明").toUtf8()},
        {QStringLiteral("données/é.bin"), noise(17, 2)},
    };
}

// The broad test of one unsigned release. It follows the route a client takes: the manifest, then
// the index, then the package that each entry's name and digest lead to. While doing so it gathers
// every path it expects, so that the tree can be compared as a whole at the end.
void TestPublish::publishesRelease()
{
    const QMap<QString, QByteArray> files = standardRelease();
    // With an empty fixture the digest and contents checks of the updater below would prove
    // nothing.
    QVERIFY(!files.value(QStringLiteral("ZEVUpdate.exe")).isEmpty());
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("srv/update"));
    writeRelease(releaseDir, files);

    // Leading zeros are dropped: "0042" has to come out as release 42, in the printed line and in
    // the index version alike.
    const Published run = publish(QStringLiteral("0042"), releaseDir, outputDir);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(run.out.contains(QStringLiteral("Published release 42")));

    // The documents as the updater reads them.
    const QByteArray updater = files.value(QStringLiteral("ZEVUpdate.exe"));
    const ServerManifest manifest = readManifest(
        QJsonDocument::fromJson(readFile(outputDir + QStringLiteral("/config.json"))).object());
    QCOMPARE(manifest.updateVersion, QStringLiteral("1.0.7.0"));
    QCOMPARE(manifest.updateUrl, baseUrl);
    QCOMPARE(manifest.updateSystemName, QStringLiteral("ZEVUpdate.exe"));
    QCOMPARE(manifest.updateSystemMd5, md5Hex(updater));
    QCOMPARE(manifest.updateIndexFile, QStringLiteral("file_index.json"));

    const ServerFileIndex index = readFileIndex(
        QJsonDocument::fromJson(readFile(outputDir + QStringLiteral("/file_index.json"))).object());
    QCOMPARE(index.version, QStringLiteral("42"));
    QCOMPARE(index.updateUrl, baseUrl);
    QVERIFY(hasSafePaths(index));
    // The order matters, since the entries are compared by position. It is that of the character
    // codes: capital Z comes before small d, e and p, and 文 comes last. ZEVUpdate.exe and
    // ZEVUpTool.exe are in the release folder but must not be listed.
    const QStringList listed = {QStringLiteral("ZEVCOINWallet.exe"),
                                QStringLiteral("données/é.bin"), QStringLiteral("empty.dat"),
                                QStringLiteral("plugins/platforms/qwindows.dll"),
                                QStringLiteral("文档/说明 1.txt")};
    QCOMPARE(index.fileList.size(), listed.size());

    QSet<QString> expectedTree = {QStringLiteral("config.json"), QStringLiteral("file_index.json")};
    for (int i = 0; i < listed.size(); ++i) {
        const UpdateFileEntry &entry = index.fileList.at(i);
        QCOMPARE(entry.fileName, listed.at(i));
        QCOMPARE(entry.hash, md5Hex(files.value(entry.fileName)));
        // The wallet program is the one listed file with a version resource, so the others must
        // have an empty version.
        QCOMPARE(entry.version, entry.fileName == QLatin1String("ZEVCOINWallet.exe")
                                    ? QStringLiteral("2.3.4.5")
                                    : QString());
        // Where the updater fetches it and what it unpacks: the package name
        // without "." + 32 digits + ".zip".
        const QString packagePath =
            entry.fileName + QLatin1Char('.') + entry.hash + QStringLiteral(".zip");
        // Only the last part of the path names the member: for "plugins/platforms/qwindows.dll" it
        // is "qwindows.dll", without folders. The 37 characters chopped off below are 1 for the
        // dot, 32 for the digest and 4 for ".zip".
        const QString packageName = packagePath.section(QLatin1Char('/'), -1);
        const Package package = openPackage(outputDir + QLatin1Char('/') + packagePath);
        QCOMPARE(package.members, QStringList{packageName.chopped(37)});
        QCOMPARE(package.contents, files.value(entry.fileName));
        expectedTree << packagePath;
    }

    const QString updaterPackage =
        QStringLiteral("ZEVUpdate.exe.") + md5Hex(updater) + QStringLiteral(".zip");
    const Package package = openPackage(outputDir + QLatin1Char('/') + updaterPackage);
    QCOMPARE(package.members, QStringList{QStringLiteral("ZEVUpdate.exe")});
    QCOMPARE(package.contents, updater);
    expectedTree << updaterPackage;

    // Nothing else in the tree, and no building directory left beside it.
    const QStringList tree = snapshot(outputDir).keys();
    // Compared as sets because the paths were gathered in another order than the snapshot's. A
    // file too many fails here just like a missing one.
    QCOMPARE(QSet<QString>(tree.cbegin(), tree.cend()), expectedTree);
    QCOMPARE(QDir(sandbox->path(QStringLiteral("srv")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("update")});

    // The updater's own unpacking call finds the non-ASCII member.
    const UpdateFileEntry &nonAscii = index.fileList.last();
    // The order of the index was checked above, so the last entry is "文档/说明 1.txt". Its member is
    // asked for by the bare name, without the folder.
    const QString extracted = sandbox->path(QStringLiteral("unpacked.txt"));
    JlCompress::extractFile(outputDir + QLatin1Char('/') + nonAscii.fileName + QLatin1Char('.') +
                                nonAscii.hash + QStringLiteral(".zip"),
                            QStringLiteral("说明 1.txt"), extracted);
    QCOMPARE(readFile(extracted), files.value(nonAscii.fileName));
}

// Publishes twice under the same number from two folders and compares the whole trees, documents
// included. A path, a modification time or a clock reading that got into a package or a document
// would make them differ.
void TestPublish::samePackagesFromSameFiles()
{
    const QString first = sandbox->path(QStringLiteral("first"));
    const QString second = sandbox->path(QStringLiteral("elsewhere/second"));
    writeRelease(first, standardRelease());
    QCOMPARE(publish(QStringLiteral("7"), first, sandbox->path(QStringLiteral("out1"))).exitCode,
             0);

    // Same contents in another place, with other times: the same bytes come out.
    writeRelease(second, standardRelease());
    QDirIterator it(second, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // setFileTime() works only on an open file.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-400),
                                 QFileDevice::FileModificationTime));
    }
    QCOMPARE(publish(QStringLiteral("7"), second, sandbox->path(QStringLiteral("out2"))).exitCode,
             0);

    const QMap<QString, QByteArray> one = snapshot(sandbox->path(QStringLiteral("out1")));
    QCOMPARE(one.size(), 8); // five packages, the updater package, two documents
    QVERIFY(one == snapshot(sandbox->path(QStringLiteral("out2"))));
}

// The part of --files-url that follows the base URL, "files/r9/", becomes a folder in the output
// tree and holds the packages. The two documents stay at the top, and the manifest keeps the base
// URL while the index names the files URL.
void TestPublish::packagesBelowBase()
{
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    writeRelease(releaseDir,
                 {{QStringLiteral("bin/a.dll"), "a"}, {QStringLiteral("config.json"), "{}"}});
    const QString filesUrl = baseUrl + QStringLiteral("files/r9/");
    const Published run = publish(QStringLiteral("9"), releaseDir, outputDir,
                                  {QStringLiteral("--files-url"), filesUrl});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    const ServerManifest manifest = readManifest(
        QJsonDocument::fromJson(readFile(outputDir + QStringLiteral("/config.json"))).object());
    QCOMPARE(manifest.updateUrl, baseUrl);
    const ServerFileIndex index = readFileIndex(
        QJsonDocument::fromJson(readFile(outputDir + QStringLiteral("/file_index.json"))).object());
    QCOMPARE(index.updateUrl, filesUrl);
    // A wallet file called like a server document is harmless once the packages live apart.
    QCOMPARE(index.fileList.size(), 2);
    for (const UpdateFileEntry &entry : index.fileList)
        QVERIFY(QFileInfo::exists(outputDir + QStringLiteral("/files/r9/") + entry.fileName +
                                  QLatin1Char('.') + entry.hash + QStringLiteral(".zip")));
}

// Four ways to settle the updater, each unsigned and signed, which makes eight rows: taken from
// the release folder, given by --updater, named by version and digest of one published before, and
// no updater at all.
void TestPublish::updaterInManifest_data()
{
    QTest::addColumn<QString>("releaseUpdater"); // fixture at RELEASE_DIR/ZEVUpdate.exe, or none
    QTest::addColumn<QString>("optionUpdater");  // fixture for --updater, or none
    QTest::addColumn<bool>("named"); // --updater-version/--updater-md5 of one published before
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("hasDigest");
    QTest::addColumn<bool>("signing");

    for (const bool signing : {false, true}) {
        const QString tail = signing ? QStringLiteral(", signed") : QString();
        QTest::newRow(qPrintable("from the release" + tail))
            << "updater.exe"
            << "" << false << "1.0.7.0" << true << signing;
        QTest::newRow(qPrintable("--updater over the release's" + tail))
            << "wallet.exe"
            << "updater.exe" << false << "1.0.7.0" << true << signing;
        // Signed, its size and SHA-256 come from the published package.
        QTest::newRow(qPrintable("already published" + tail))
            << ""
            << "" << true << "1.0.7.0" << true << signing;
        QTest::newRow(qPrintable("none" + tail)) << ""
                                                 << "" << false << "" << false << signing;
    }
}

void TestPublish::updaterInManifest()
{
    QFETCH(QString, releaseUpdater);
    QFETCH(QString, optionUpdater);
    QFETCH(bool, named);
    QFETCH(QString, version);
    QFETCH(bool, hasDigest);
    QFETCH(bool, signing);

    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    const QByteArray updater = readFile(fixture(QStringLiteral("updater.exe")));
    // The one wallet file of every row. The checks at the end expect it alone in the index,
    // whichever way the updater came in.
    QMap<QString, QByteArray> files = {{QStringLiteral("a.dll"), "a"}};
    if (!releaseUpdater.isEmpty())
        files.insert(QStringLiteral("ZEVUpdate.exe"), readFile(fixture(releaseUpdater)));
    writeRelease(releaseDir, files);

    QStringList options;
    if (!optionUpdater.isEmpty())
        options << QStringLiteral("--updater") << fixture(optionUpdater);
    // Release 1, which is just the updater, goes into the same output folder first, because an
    // updater can be named by digest only when its package is already there. The digest is passed
    // in upper case and has to come back the way md5Hex() spells it.
    if (named) {
        const QString earlier = sandbox->path(QStringLiteral("earlier"));
        writeRelease(earlier, {{QStringLiteral("ZEVUpdate.exe"), updater}});
        QCOMPARE(publish(QStringLiteral("1"), earlier, outputDir).exitCode, 0);
        options << QStringLiteral("--updater-version") << QStringLiteral("1.0.7.0")
                << QStringLiteral("--updater-md5") << md5Hex(updater).toUpper();
    }
    if (signing)
        options << QStringLiteral("--signing-key") << makeKey(QStringLiteral("vendor"))
                << QStringLiteral("--expires") << QStringLiteral("30");
    const Published run = publish(QStringLiteral("2"), releaseDir, outputDir, options);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    const ServerManifest manifest = readManifest(
        QJsonDocument::fromJson(readFile(outputDir + QStringLiteral("/config.json"))).object());
    QCOMPARE(manifest.updateVersion, version);
    QCOMPARE(manifest.updateSystemMd5, hasDigest ? md5Hex(updater) : QString());
    QCOMPARE(manifest.updateSystemName, QStringLiteral("ZEVUpdate.exe"));
    const QString package =
        outputDir + QStringLiteral("/ZEVUpdate.exe.") + md5Hex(updater) + QStringLiteral(".zip");
    // A signed manifest never offers an updater without a bound.
    QCOMPARE(manifest.updateSystemSha256, signing && hasDigest ? sha256Hex(updater) : QString());
    // -1 is the size read from a manifest that gives none, as expected of unsigned rows and of
    // rows without an updater.
    QCOMPARE(manifest.updateSystemSize, signing && hasDigest ? qint64(updater.size()) : -1);
    QCOMPARE(manifest.updateSystemPackageSize,
             signing && hasDigest ? QFileInfo(package).size() : -1);
    // In the "already published" rows this package is left from release 1, so it also shows that
    // publishing release 2 kept it.
    if (hasDigest)
        QCOMPARE(openPackage(outputDir + QStringLiteral("/ZEVUpdate.exe.") + md5Hex(updater) +
                             QStringLiteral(".zip"))
                     .contents,
                 updater);

    // The updater never travels as a wallet file.
    const ServerFileIndex index = readFileIndex(
        QJsonDocument::fromJson(readFile(outputDir + QStringLiteral("/file_index.json"))).object());
    QCOMPARE(index.fileList.size(), 1);
    QCOMPARE(index.fileList.first().fileName, QStringLiteral("a.dll"));
}

// Each row breaks one rule and names a piece of the message it must cause, so that a refusal for
// some other reason does not pass. Exit status 2 belongs to command lines that are wrong in
// themselves, 1 to faults found in the files, the folders or the keys.
void TestPublish::refuses_data()
{
    QTest::addColumn<QStringList>(
        "files"); // created in RELEASE_DIR; "@link:" makes a symbolic link
    QTest::addColumn<QStringList>("options"); // "{release}" stands for RELEASE_DIR
    QTest::addColumn<QString>("output");      // relative to the sandbox
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");

    const QString out = QStringLiteral("out");
    const QStringList plain = {QStringLiteral("a.dll")};
    // Rows for a bad name in the release folder: no extra options and always status 1. The reason
    // is read as UTF-8.
    auto name = [&](const char *row, const QStringList &files, const char *reason) {
        QTest::newRow(row) << files << QStringList() << out << 1 << QString::fromUtf8(reason);
    };
    name("backslash", {"a\\b.dll"}, "a\\b.dll: contains '\\'");
    name("drive", {"c:evil.dll"}, "c:evil.dll: contains ':'");
    name("colon", {"sub/a:b.dll"}, "sub/a:b.dll: contains ':'");
    name("short name", {"PROGRA~1/a.dll"}, "PROGRA~1/a.dll: breaks the path rules");
    name("hash sign", {"x#1.dll"}, "x#1.dll: contains '#'");
    name("question mark", {"why?.txt"}, "why?.txt: contains '?'");
    name("percent sign", {"sub/100%.txt"}, "sub/100%.txt: contains '%'");
    name("updater name below the top", {"backup/ZEVUpdate.exe"}, "contains \"ZEVUpdate.exe\"");
    name("updater name inside a name", {"ZEVUpdate.exe.config"}, "contains \"ZEVUpdate.exe\"");
    name("updater in another spelling", {"zevupdate.exe"}, "zevupdate.exe: is the updater");
    name("install tool in another spelling", {"ZEVUPTOOL.EXE"}, "ZEVUPTOOL.EXE: is the updater");
    name("state file", {"Version.ini"}, "Version.ini: is the wallet's state file");
    name("manifest beside the packages", {"config.json"}, "config.json: shares its name");
    name("file index directory beside the packages", {"file_index.json/a.dll"}, "shares its name");
    name("letter case only", {"Lib/A.dll", "lib/a.dll"}, "only in letter case");
    name("device name", {"sub/aux.txt"}, "sub/aux.txt: is a Windows device name");
    name("trailing dot", {"name."}, "name.: ends with a dot");
    name("control character", {"a\tb"}, "control character");
    name("pipe", {"a|b"}, "a|b: contains '|'");
    name("symbolic link", {"@link:a.dll"}, "a.dll: is a symbolic link");

    // Rows for a bad option: the release holds only the harmless "a.dll", so the refusal can come
    // only from the options.
    auto option = [&](const char *row, const QStringList &options, int exitCode,
                      const char *reason) {
        QTest::newRow(row) << plain << options << out << exitCode << QString::fromUtf8(reason);
    };
    option("release 0", {"--release", "0"}, 2, "--release must be");
    // 4294967296 is 2 to the power 32, one more than the largest 32-bit number, 4294967295.
    option("release above 32 bits", {"--release", "4294967296"}, 2, "--release must be");
    // Written with "=" so that "-1" is read as the value and not as another option.
    option("negative release", {"--release=-1"}, 2, "--release must be");
    option("release not decimal", {"--release", "0x10"}, 2, "--release must be");
    option("base URL without slash", {"--base-url", "http://127.0.0.1/update"}, 2, "must end with");
    option("base URL not http", {"--base-url", "ftp://127.0.0.1/update/"}, 2,
           "http:// or https://");
    option("base URL with a query", {"--base-url", "http://127.0.0.1/u/?x=/"}, 2, "no user, query");
    option("files URL elsewhere", {"--files-url", "http://127.0.0.2/update/"}, 2, "lie below it");
    option("files URL in place of the manifest",
           {"--files-url", "http://127.0.0.1:8080/download/update/config.json/"}, 2, "in place of");
    option("missing updater", {"--updater", "{release}/none.exe"}, 1, "no updater at");
    option("updater twice", {"--updater", "{release}/a.dll", "--updater-version", "1"}, 2,
           "exclude");
    option("named updater without digest", {"--updater-version", "1.0.7.0"}, 2, "go together");
    option("named updater not published",
           {"--updater-version", "1.0.7.0", "--updater-md5", "0123456789abcdef0123456789abcdef"}, 1,
           "does not hold ZEVUpdate.exe.0123456789abcdef0123456789abcdef.zip");
    // --force publishes a manifest naming it anyway, but never signs one.
    option("named updater not published, signed",
           {"--updater-version", "1.0.7.0", "--updater-md5", "0123456789abcdef0123456789abcdef",
            "--force", "--signing-key", "{key}", "--expires", "30"},
           1, "without its size and SHA-256; publish it with --updater");
    option("expiry without a signature", {"--expires", "30"}, 2, "--expires needs --signing-key");
    option("signature without expiry", {"--signing-key", "{key}"}, 2,
           "--signing-key needs --expires");
    option("expiry of no days", {"--signing-key", "{key}", "--expires", "0"}, 2,
           "--expires must be");
    // Ten years are counted as 3650 days, so 3651 is the first number refused.
    option("expiry beyond ten years", {"--signing-key", "{key}", "--expires", "3651"}, 2,
           "--expires must be");
    option("expiry not a number", {"--signing-key", "{key}", "--expires", "7d"}, 2,
           "--expires must be");
    option("no signing key file", {"--signing-key", "{release}/none.key", "--expires", "30"}, 1,
           "cannot read the signing key");
    // Filling in the placeholder turns "{key}.pub" into the path of the public half that keygen
    // writes beside the secret key.
    option("public key for signing", {"--signing-key", "{key}.pub", "--expires", "30"}, 1,
           "is not a signing key");
    option("not a key", {"--signing-key", "{release}/a.dll", "--expires", "30"}, 1,
           "is not a signing key");
    option("rollout above 100", {"--rollout", "101"}, 2, "--rollout must be");
    option("rollout negative", {"--rollout=-1"}, 2, "--rollout must be");
    option("rollout not whole", {"--rollout", "5.5"}, 2, "--rollout must be");
    // Names that may not become a channel: with a capital letter, stepping out of or into folders,
    // starting with a dash, with a colon, empty, a Windows device name, the name of a server
    // document, and one that is too long. A channel's name becomes both a folder and a part of the
    // URL, as channelPrefix() shows.
    for (const char *channel : {"Beta", "..", ".", "a/b", "a\\b", "-x", "b:c", "", "con",
                                "config.json", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
        option(qPrintable(QStringLiteral("channel \"%1\"").arg(channel)), {"--channel", channel}, 2,
               "--channel");
    // The output folder would be part of its own input here.
    QTest::newRow("output inside the release")
        << plain << QStringList() << QStringLiteral("release/srv") << 1
        << QStringLiteral("inside the release");
}

// Creates the files of the row, fills in the placeholders, and publishes as release 42. Besides
// the status and the message it checks that neither the output folder nor a temporary one beside
// it exists afterwards.
void TestPublish::refuses()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, options);
    QFETCH(QString, output);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);

    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    QVERIFY(QDir().mkpath(releaseDir));
    for (const QString &file : qAsConst(files)) {
        // mid(6) drops the six characters of "@link:", so "@link:a.dll" makes a symbolic link
        // called "a.dll".
        if (file.startsWith(QLatin1String("@link:")))
            QVERIFY(QFile::link(sandbox->path(QStringLiteral("run")),
                                releaseDir + QLatin1Char('/') + file.mid(6)));
        else
            QVERIFY(writeFile(releaseDir + QLatin1Char('/') + file, "contents"));
    }
    for (QString &option : options) {
        option.replace(QLatin1String("{release}"), releaseDir);
        // The key is made only for rows that mention it. makeKey() returns the same path when
        // asked again, so two options may refer to one key.
        if (option.contains(QLatin1String("{key}"))) {
            const QString key = makeKey(QStringLiteral("key"));
            QVERIFY(!key.isEmpty());
            option.replace(QLatin1String("{key}"), key);
        }
    }

    const Published run = publish(QStringLiteral("42"), releaseDir, sandbox->path(output), options);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    // Refused before anything was written.
    QVERIFY(!QFileInfo::exists(sandbox->path(output)));
    // The publisher builds its tree beside the output folder, under a name with a leading dot such
    // as ".out.publish-" and more, hence the Hidden filter.
    QCOMPARE(QDir(QFileInfo(sandbox->path(output)).absolutePath())
                 .entryList({QStringLiteral(".*publish*")}, QDir::AllEntries | QDir::Hidden),
             QStringList());
}

// The rows spell out the rule: a higher number passes, and so does the same number with the same
// files. A lower number, the same number with other files, or an index whose release cannot be
// told needs --force. `before` is the number the published index shows when the second run starts.
void TestPublish::publishedRelease_data()
{
    QTest::addColumn<QString>("before");  // release already published, or "garbage"
    QTest::addColumn<QString>("release"); // the one published now
    QTest::addColumn<bool>("changed");    // a file differs from the earlier release
    QTest::addColumn<bool>("force");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("newer") << "5"
                           << "6" << true << false << 0;
    QTest::newRow("older") << "5"
                           << "4" << true << false << 1;
    QTest::newRow("older, forced") << "5"
                                   << "4" << true << true << 0;
    QTest::newRow("same files again") << "5"
                                      << "5" << false << false << 0;
    QTest::newRow("same number, other files") << "5"
                                              << "5" << true << false << 1;
    QTest::newRow("same number, other files, forced") << "5"
                                                      << "5" << true << true << 0;
    QTest::newRow("unreadable file index") << "garbage"
                                           << "5" << true << false << 1;
    QTest::newRow("unreadable file index, forced") << "garbage"
                                                   << "5" << true << true << 0;
    QTest::newRow("release above 32 bits") << "4294967296"
                                           << "5" << true << false << 1;
}

void TestPublish::publishedRelease()
{
    QFETCH(QString, before);
    QFETCH(QString, release);
    QFETCH(bool, changed);
    QFETCH(bool, force);
    QFETCH(int, exitCode);

    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    writeRelease(releaseDir,
                 {{QStringLiteral("a.dll"), "first"}, {QStringLiteral("b/c.dll"), "same"}});
    // Release 5 is always what gets published first. Other values of `before` are written into its
    // index afterwards, because a number above 32 bits could not be published in the first place.
    QCOMPARE(publish(QStringLiteral("5"), releaseDir, outputDir).exitCode, 0);
    if (before != QLatin1String("5")) {
        const QString index = outputDir + QStringLiteral("/file_index.json");
        // Replaces the quoted number only: with 4294967296 the text "5" in quotes becomes
        // "4294967296" in quotes, and the rest of the index stays as published.
        const QByteArray bytes =
            before == QLatin1String("garbage")
                ? QByteArray("{ not json")
                : readFile(index).replace("\"5\"", "\"" + before.toLatin1() + "\"");
        QVERIFY(writeFile(index, bytes));
    }
    if (changed)
        QVERIFY(writeFile(releaseDir + QStringLiteral("/a.dll"), "second"));
    // Taken after the index was altered, so a refused run must leave even the unreadable index as
    // it is.
    const QMap<QString, QByteArray> earlier = snapshot(outputDir);

    const Published run = publish(release, releaseDir, outputDir,
                                  force ? QStringList{QStringLiteral("--force")} : QStringList());
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.err));
    if (exitCode != 0) {
        // The message has to tell the user about the option that overrides the refusal.
        QVERIFY(run.err.contains(QStringLiteral("--force")));
        QVERIFY(snapshot(outputDir) == earlier);
        // Found from the digests, before any file was packed.
        QVERIFY2(!run.out.contains(QStringLiteral("[1/")), qPrintable(run.out));
        return;
    }
    const ServerFileIndex index = readFileIndex(
        QJsonDocument::fromJson(readFile(outputDir + QStringLiteral("/file_index.json"))).object());
    QCOMPARE(index.version, release);
    QCOMPARE(index.fileList.size(), 2);
    // a.dll sorts before b/c.dll, so the first entry is the file that the changed rows rewrite.
    QCOMPARE(index.fileList.first().hash, md5Hex(changed ? "second" : "first"));
    for (const UpdateFileEntry &entry : index.fileList)
        QVERIFY(QFileInfo::exists(outputDir + QLatin1Char('/') + entry.fileName + QLatin1Char('.') +
                                  entry.hash + QStringLiteral(".zip")));
}

// Installed files with a version resource are judged by their version alone.
void TestPublish::warnsWhenVersionDoesNotRise()
{
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    const QByteArray wallet = readFile(fixture(QStringLiteral("wallet.exe")));
    writeRelease(releaseDir,
                 {{QStringLiteral("ZEVCOINWallet.exe"), wallet}, {QStringLiteral("a.dll"), "a"}});
    QCOMPARE(publish(QStringLiteral("5"), releaseDir, outputDir).exitCode, 0);

    // Bytes appended to the program change its digest but not its version resource, which still
    // says 2.3.4.5. a.dll changes as well, but it has no version to compare and so must not be
    // mentioned.
    writeRelease(releaseDir, {{QStringLiteral("ZEVCOINWallet.exe"), wallet + "rebuilt"},
                              {QStringLiteral("a.dll"), "rebuilt"}});
    const Published run = publish(QStringLiteral("6"), releaseDir, outputDir);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(
        run.err.contains(QStringLiteral("warning: ZEVCOINWallet.exe changed but its FileVersion "
                                        "2.3.4.5 is not above the published 2.3.4.5")),
        qPrintable(run.err));
    QVERIFY(!run.err.contains(QStringLiteral("a.dll")));
}

void TestPublish::helpNamesEveryOption()
{
    const Published run = publish({QStringLiteral("--help")});
    QCOMPARE(run.exitCode, 0);
    // "--updater " is looked for with its trailing space, because "--updater-version" alone would
    // otherwise satisfy it.
    for (const char *option : {"--release",
                               "--base-url",
                               "--files-url",
                               "--updater ",
                               "--updater-version",
                               "--updater-md5",
                               "--force",
                               "ZEVUpTool.exe",
                               "Exit status",
                               "zev-publish keygen OUT",
                               "--signing-key",
                               "--expires",
                               "ZEV_UPDATE_PUBLIC_KEYS",
                               "config.json.sig",
                               "file_index.json.sig",
                               "\"sha256\"",
                               "\"expires\"",
                               "--previous",
                               "\"patches\"",
                               ".zst",
                               "--rollout",
                               "--channel",
                               "zev-publish rollout --percent"})
        QVERIFY2(run.out.contains(QLatin1String(option)), option);

    // keygen is a command with a help text of its own. Without a path to write to it is a wrong
    // command line, hence status 2.
    const Published keygen = publish({QStringLiteral("keygen"), QStringLiteral("--help")});
    QCOMPARE(keygen.exitCode, 0);
    QVERIFY(keygen.out.contains(QStringLiteral("0600")));
    QCOMPARE(publish({QStringLiteral("keygen")}).exitCode, 2);
}

// Makes the key on the first call and returns the same path on later ones; keygen refuses to write
// over an existing file, so calling it twice would fail. The public half lies at the path plus
// ".pub". An empty string means that keygen failed.
QString TestPublish::makeKey(const QString &name)
{
    const QString dir = sandbox->path(QStringLiteral("keys"));
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    if (QFileInfo::exists(path))
        return path;
    return publish({QStringLiteral("keygen"), path}).exitCode == 0 ? path : QString();
}

// The secret key is the vendor's alone: made unreadable to others from the
// start, never overwritten; its public half is what the build takes.
void TestPublish::keygen()
{
    const QString path = sandbox->path(QStringLiteral("keys/vendor"));
    QVERIFY(QDir().mkpath(sandbox->path(QStringLiteral("keys"))));
    // Calls keygen directly instead of makeKey(), since the printed text of the run is checked as
    // well.
    const Published run = publish({QStringLiteral("keygen"), path});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Qt also reports what the current user may do, in the ReadUser and WriteUser bits. Those are
    // masked out, and what is left must be exactly read and write for the owner, mode 0600.
    QCOMPARE(QFileInfo(path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString publicText =
        QString::fromLatin1(readFile(path + QStringLiteral(".pub")).trimmed());
    bool ok = false;
    const releasesignature::PublicKeys keys = releasesignature::parsePublicKeys(publicText, &ok);
    QVERIFY(ok && keys.size() == 1);
    QVERIFY(run.out.contains(QStringLiteral("-DZEV_UPDATE_PUBLIC_KEYS=") + publicText));
    const QByteArray secret = readFile(path);
    // The key file is base64 text. The public key worked out from the decoded secret must be the
    // one in the ".pub" file, which shows that the two files belong together.
    QCOMPARE(releasesignature::publicKeyOf(QByteArray::fromBase64(secret.trimmed())), keys.first());
    // Output may end up in a terminal or a build log, so the secret must not be printed.
    QVERIFY(!run.out.contains(QString::fromLatin1(secret.trimmed())));

    // Neither the key nor a link planted in place of a new one is written through.
    const Published again = publish({QStringLiteral("keygen"), path});
    QCOMPARE(again.exitCode, 1);
    QVERIFY(again.err.contains(QStringLiteral("never overwritten")));
    QCOMPARE(readFile(path), secret);
    const QString victim = sandbox->path(QStringLiteral("victim"));
    QVERIFY(writeFile(victim, "precious"));
    QVERIFY(QFile::link(victim, sandbox->path(QStringLiteral("keys/planted"))));
    QCOMPARE(
        publish({QStringLiteral("keygen"), sandbox->path(QStringLiteral("keys/planted"))}).exitCode,
        1);
    // The file behind the link keeps its contents, so the refusal came before anything was written
    // through it.
    QCOMPARE(readFile(victim), QByteArray("precious"));
}

// Publishes one signed release, checks both signatures and the members that signing adds, and then
// signs the same release again with a later expiry. A second key that had no part in signing
// serves for the negative check.
void TestPublish::signsRelease()
{
    const QMap<QString, QByteArray> files = standardRelease();
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    writeRelease(releaseDir, files);
    const QString key = makeKey(QStringLiteral("vendor"));
    QVERIFY(!key.isEmpty());
    const releasesignature::PublicKeys keys =
        releasesignature::parsePublicKeys(QString::fromLatin1(readFile(key + ".pub")));
    const releasesignature::PublicKeys otherKeys = releasesignature::parsePublicKeys(
        QString::fromLatin1(readFile(makeKey(QStringLiteral("other")) + ".pub")));

    // The clock is read on both sides of the run with a second to spare. The expiry must then lie
    // 30 days after some moment in that span.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Published run = publish(
        QStringLiteral("8"), releaseDir, outputDir,
        {QStringLiteral("--signing-key"), key, QStringLiteral("--expires"), QStringLiteral("30")});
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));

    // Each signature is over the exact bytes served, by the vendor's key only.
    const QByteArray manifestBytes = readFile(outputDir + QStringLiteral("/config.json"));
    const QByteArray indexBytes = readFile(outputDir + QStringLiteral("/file_index.json"));
    const QByteArray manifestSignature = readFile(outputDir + QStringLiteral("/config.json.sig"));
    const QByteArray indexSignature = readFile(outputDir + QStringLiteral("/file_index.json.sig"));
    QVERIFY(releasesignature::isSignedBy(manifestBytes, manifestSignature, keys));
    QVERIFY(releasesignature::isSignedBy(indexBytes, indexSignature, keys));
    // Two checks that must fail: the index against a key that did not sign it, and the index
    // against the manifest's signature. The second shows that the signatures of the two documents
    // cannot be exchanged.
    QVERIFY(!releasesignature::isSignedBy(indexBytes, indexSignature, otherKeys));
    QVERIFY(!releasesignature::isSignedBy(indexBytes, manifestSignature, keys));

    // What only the signed documents carry, beside what every reader reads as before.
    const QJsonObject index = QJsonDocument::fromJson(indexBytes).object();
    const QJsonObject manifest = QJsonDocument::fromJson(manifestBytes).object();
    const QDateTime expires =
        QDateTime::fromString(index.value(QStringLiteral("expires")).toString(), Qt::ISODate);
    QVERIFY(expires.isValid());
    QCOMPARE(expires.timeSpec(), Qt::UTC);
    QVERIFY(expires >= before.addDays(30).addSecs(-1) && expires <= after.addDays(30));
    // Both documents carry the same expiry, so checking the index's date above covers the
    // manifest's too.
    QCOMPARE(manifest.value(QStringLiteral("expires")), index.value(QStringLiteral("expires")));
    QCOMPARE(manifest.value(QStringLiteral("update_system_sha256")).toString(),
             sha256Hex(files.value(QStringLiteral("ZEVUpdate.exe"))));
    QCOMPARE(index.value(QStringLiteral("version")).toString(), QStringLiteral("8"));
    const QJsonArray list = index.value(QStringLiteral("file_list")).toArray();
    // The seven files of standardRelease() without the updater and its install tool.
    QCOMPARE(list.size(), 5);
    for (const QJsonValue &value : list) {
        const QJsonObject entry = value.toObject();
        const QByteArray bytes = files.value(entry.value(QStringLiteral("file_name")).toString());
        QCOMPARE(entry.value(QStringLiteral("sha256")).toString(), sha256Hex(bytes));
        QCOMPARE(entry.value(QStringLiteral("hash")).toString(), md5Hex(bytes));
        const QString package = outputDir + QLatin1Char('/') +
                                entry.value(QStringLiteral("file_name")).toString() +
                                QLatin1Char('.') + md5Hex(bytes) + QStringLiteral(".zip");
        // JSON numbers are read as doubles, which hold whole numbers exactly up to 2 to the power
        // 53, so comparing the sizes this way loses nothing.
        QCOMPARE(entry.value(QStringLiteral("package_size")).toDouble(),
                 double(QFileInfo(package).size()));
    }
    QCOMPARE(manifest.value(QStringLiteral("update_system_package_size")).toDouble(),
             double(QFileInfo(outputDir + QStringLiteral("/ZEVUpdate.exe.") +
                              md5Hex(files.value(QStringLiteral("ZEVUpdate.exe"))) +
                              QStringLiteral(".zip"))
                        .size()));
    // The reader of the index must also accept a signed one, with its additional members, and find
    // all five files.
    QCOMPARE(readFileIndex(index).fileList.size(), 5);
    QVERIFY(run.out.contains(QStringLiteral("Signed with")));

    // The same release signed again, with a new expiry, is not another release.
    const Published again = publish(
        QStringLiteral("8"), releaseDir, outputDir,
        {QStringLiteral("--signing-key"), key, QStringLiteral("--expires"), QStringLiteral("60")});
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    const QByteArray resigned = readFile(outputDir + QStringLiteral("/file_index.json"));
    // Files and release number are unchanged, so the later expiry alone makes the bytes differ.
    // The old signature could not match them, and a new one is checked next.
    QVERIFY(resigned != indexBytes);
    QVERIFY(releasesignature::isSignedBy(
        resigned, readFile(outputDir + QStringLiteral("/file_index.json.sig")), keys));
}

// Every release is built from fixed seeds, so a test can call this again for the exact bytes of an
// earlier release. Edits pile up: big.bin of release 3 is that of release 2 edited once more, and
// so differs from release 1 in both sets of places.
QMap<QString, QByteArray> TestPublish::evolvingRelease(int release)
{
    // Changes 100 bytes in each full block of 16 KiB and keeps the size. The offset is at most
    // 14999, and 14999 + 100 stays below 16384, so no edit reaches into the next block. In 600 KiB
    // there are 37 full blocks and so 37 edits; the last 8 KiB stay as they are.
    auto edited = [](QByteArray bytes, quint32 seed) {
        QRandomGenerator generator(seed);
        for (int at = 0; at + 16 * 1024 <= bytes.size(); at += 16 * 1024)
            bytes.replace(at + int(generator.bounded(15000)), 100,
                          noise(100, generator.generate()));
        return bytes;
    };
    QByteArray big = noise(600 * 1024, 10);
    QByteArray library = noise(200 * 1024, 11);
    // Starts at 2, so release 1 is the unedited noise.
    for (int r = 2; r <= release; ++r) {
        big = edited(big, quint32(20 + r));
        library = edited(library, quint32(30 + r));
    }
    // As code is: instructions with addresses in them, all of which move
    // when something before them grew.
    const QByteArray instructions = noise(12 * 8192, 14);
    QByteArray code;
    for (int i = 0; i < 8192; ++i) {
        // Each address moves by 0x40 from one release to the next: the first is 0x400040 in
        // release 1 and 0x400080 in release 2. With 12 constant bytes before each 4-byte address,
        // the file has 8192 records of 16 bytes, 128 KiB, and differs a little in every record.
        const quint32 address = 0x400000u + quint32(i) * 64u + quint32(release) * 0x40u;
        code += instructions.mid(12 * i, 12);
        // Lowest byte first: 0x400040 is stored as 40 00 40 00.
        for (int b = 0; b < 4; ++b)
            code += char((address >> (8 * b)) & 0xff);
    }
    // small.txt gets a new seed in each release, 41, 42, 43, so it shares nothing with the one
    // before. same.dat keeps its seed and must never need a patch.
    QMap<QString, QByteArray> files = {
        {QStringLiteral("big.bin"), big},
        {QStringLiteral("code.bin"), code},
        {QStringLiteral("sub/lib.dll"), library},
        {QStringLiteral("small.txt"), noise(2048, quint32(40 + release))},
        {QStringLiteral("same.dat"), noise(50 * 1024, 12)},
    };
    // Release 1 has no earlier version of this file to patch from, and after release 2 it does not
    // change, so it must not turn up among the patches.
    if (release >= 2)
        files.insert(QStringLiteral("new.dat"), noise(40 * 1024, 13));
    return files;
}

// The wallet's files lie here as installed, without packages or an index. The publisher has to
// learn the release number from version.ini.
void TestPublish::writeInstalledWallet(const QString &dir, int release)
{
    writeRelease(dir, evolvingRelease(release));
    QVERIFY(writeFile(dir + QStringLiteral("/version.ini"),
                      "[General]\nversion=" + QByteArray::number(release) + "\n"));
}

void TestPublish::patchesFromEarlierReleases_data()
{
    QTest::addColumn<QString>("previous"); // what --previous names
    QTest::addColumn<int>("release");      // published with it
    QTest::addColumn<bool>("sign");
    QTest::addColumn<QStringList>("patches"); // "<file name>:<earlier release>"
    // Every changed file, even one changed throughout (small.txt): its patch
    // is still smaller than its package.
    const QStringList fromOne = {"big.bin:1", "code.bin:1", "small.txt:1", "sub/lib.dll:1"};
    QTest::newRow("installed wallet") << "wallet1" << 2 << false << fromOne;
    QTest::newRow("published tree") << "out1" << 2 << false << fromOne;
    QTest::newRow("published into the same place") << "self" << 2 << false << fromOne;
    QTest::newRow("signed") << "wallet1" << 2 << true << fromOne;
    // Release 3 gets a patch from each earlier release for each of the four changing files, eight
    // in all. The list has to be in sorted order, because the test sorts what it found before
    // comparing.
    QTest::newRow("two earlier releases")
        << "wallet1,out2" << 3 << false
        << QStringList{"big.bin:1",   "big.bin:2",   "code.bin:1",    "code.bin:2",
                       "small.txt:1", "small.txt:2", "sub/lib.dll:1", "sub/lib.dll:2"};
}

// Prepares the earlier releases, publishes with --previous for each, and then takes every patch in
// the index, checks its file and applies it to the earlier version. Whatever the index lists is
// turned into "file:release" strings and compared with the row, so a missing and an unexpected
// patch both fail.
void TestPublish::patchesFromEarlierReleases()
{
    QFETCH(QString, previous);
    QFETCH(int, release);
    QFETCH(bool, sign);
    QFETCH(QStringList, patches);
    const QString filesUrl = baseUrl + QStringLiteral("files/");
    const QStringList filesOption = {QStringLiteral("--files-url"), filesUrl};
    QStringList previousDirs;
    for (const QString &name : previous.split(QLatin1Char(','))) {
        // "wallet1" is an installed wallet. The other names are trees published here first, and
        // their last digit is the release: "out2" holds release 2. "self" holds release 1 and is
        // also the folder the new release goes into.
        if (name == QLatin1String("wallet1")) {
            writeInstalledWallet(sandbox->path(name), 1);
        } else {
            const int earlier = name == QLatin1String("self") ? 1 : name.right(1).toInt();
            const QString tree = sandbox->path(QStringLiteral("tree%1").arg(earlier));
            writeRelease(tree, evolvingRelease(earlier));
            const Published run =
                publish(QString::number(earlier), tree, sandbox->path(name), filesOption);
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        }
        previousDirs << QStringLiteral("--previous") << sandbox->path(name);
    }
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    // For "self" the earlier packages are read from the very folder that is being replaced.
    const QString outputDir = sandbox->path(
        previous == QLatin1String("self") ? QStringLiteral("self") : QStringLiteral("out"));
    const QMap<QString, QByteArray> files = evolvingRelease(release);
    writeRelease(releaseDir, files);
    QStringList options = filesOption + previousDirs;
    const QString key = sign ? makeKey(QStringLiteral("vendor")) : QString();
    if (sign)
        options << QStringLiteral("--signing-key") << key << QStringLiteral("--expires")
                << QStringLiteral("30");
    const Published run = publish(QString::number(release), releaseDir, outputDir, options);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // The run must count the patches as the row does, one for each pair of file and earlier
    // release.
    QVERIFY2(
        run.out.contains(QStringLiteral("Patches from earlier releases: %1 (").arg(patches.size())),
        qPrintable(run.out));

    const QByteArray indexBytes = readFile(outputDir + QStringLiteral("/file_index.json"));
    if (sign) {
        const releasesignature::PublicKeys keys =
            releasesignature::parsePublicKeys(QString::fromLatin1(readFile(key + ".pub")));
        QVERIFY(releasesignature::isSignedBy(
            indexBytes, readFile(outputDir + QStringLiteral("/file_index.json.sig")), keys));
    }
    const ServerFileIndex index = readFileIndex(QJsonDocument::fromJson(indexBytes).object());
    QVERIFY(index.patchRefusals.isEmpty());
    QStringList found;
    for (int i = 0; i < index.fileList.size(); ++i) {
        const UpdateFileEntry &entry = index.fileList.at(i);
        // filePatches runs parallel to fileList: position i in both belongs to the same file.
        for (const filepatches::FilePatch &patch : index.filePatches.at(i)) {
            // A patch names its origin only by digest, so the releases are built again until one
            // matches. If none does, `earlier` ends at the new release itself, and a string such
            // as "big.bin:2" in a run for release 2 fails the comparison at the end.
            int earlier = 1;
            while (earlier < release &&
                   md5Hex(evolvingRelease(earlier).value(entry.fileName)) != patch.from)
                ++earlier;
            found << entry.fileName + QLatin1Char(':') + QString::number(earlier);
            // Beside the package, as listed; applied as the updater applies
            // it, to the earlier file, it gives the new one.
            const QString patchPath =
                outputDir + QStringLiteral("/files/") +
                filepatches::patchName(entry.fileName, patch.from, entry.hash, patch.format);
            // The smaller of the two formats, and only that one.
            const filepatches::Format other = patch.format == filepatches::Format::Delta
                                                  ? filepatches::Format::Zstd
                                                  : filepatches::Format::Delta;
            QVERIFY(!QFile::exists(outputDir + QStringLiteral("/files/") +
                                   filepatches::patchName(entry.fileName, patch.from, entry.hash,
                                                          other)));
            // Code whose addresses moved is where the delta patch wins.
            if (entry.fileName == QLatin1String("code.bin"))
                QCOMPARE(patch.format, filepatches::Format::Delta);
            const QByteArray bytes = readFile(patchPath);
            // Size and SHA-256 are checked against the index first, so a wrong patch file is told
            // apart from one that does not apply.
            QCOMPARE(bytes.size(), patch.size);
            QCOMPARE(sha256Hex(bytes), patch.sha256);
            const QString earlierPath = sandbox->path(QStringLiteral("earlier"));
            // Patches are applied to a file written anew from evolvingRelease(), not to the one
            // the publisher read.
            QVERIFY(writeFile(earlierPath, evolvingRelease(earlier).value(entry.fileName)));
            const patchapply::Applied applied = patchapply::apply(
                earlierPath, patchPath, patch, sandbox->path(QStringLiteral("applied")), false);
            QVERIFY2(applied.failure.isEmpty(), qPrintable(applied.failure));
            QCOMPARE(applied.md5, entry.hash);
            QCOMPARE(readFile(sandbox->path(QStringLiteral("applied"))),
                     files.value(entry.fileName));
        }
    }
    found.sort();
    QCOMPARE(found, patches);
}

// The same inputs give the same bytes; without --previous nothing of the
// patches appears.
void TestPublish::patchesAreDeterministic()
{
    writeInstalledWallet(sandbox->path(QStringLiteral("wallet1")), 1);
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    writeRelease(releaseDir, evolvingRelease(2));
    const QStringList previous = {QStringLiteral("--previous"),
                                  sandbox->path(QStringLiteral("wallet1"))};
    // Two runs with the same input into different folders, then one without --previous into
    // "plain". The first two must be equal throughout, and the third must differ only by what
    // patches add.
    for (const QString &out : {QStringLiteral("a"), QStringLiteral("b")})
        QCOMPARE(publish(QStringLiteral("2"), releaseDir, sandbox->path(out), previous).exitCode,
                 0);
    QCOMPARE(
        publish(QStringLiteral("2"), releaseDir, sandbox->path(QStringLiteral("plain"))).exitCode,
        0);
    const QMap<QString, QByteArray> a = snapshot(sandbox->path(QStringLiteral("a")));
    QVERIFY(a == snapshot(sandbox->path(QStringLiteral("b"))));
    QMap<QString, QByteArray> withoutPatches;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        // Leaves out the patch files of both formats and the index, which is compared separately
        // because it lists the patches.
        if (!it.key().endsWith(QLatin1String(".zst")) &&
            !it.key().endsWith(QLatin1String(".zvd")) &&
            it.key() != QLatin1String("file_index.json"))
            withoutPatches.insert(it.key(), it.value());
    }
    // Five are left out: the patches for big.bin, code.bin, small.txt and sub/lib.dll, and
    // file_index.json.
    QCOMPARE(withoutPatches.size(), a.size() - 5);
    QMap<QString, QByteArray> plain = snapshot(sandbox->path(QStringLiteral("plain")));
    // take() removes the index from the map as well, so that what remains can be compared with
    // withoutPatches.
    const QByteArray plainIndex = plain.take(QStringLiteral("file_index.json"));
    QVERIFY(!plainIndex.contains("patches"));
    QVERIFY(plain == withoutPatches);
    // The index with patches is the plain one plus its "patches" members.
    QJsonObject indexWithPatches = QJsonDocument::fromJson(a.value("file_index.json")).object();
    QJsonArray list;
    for (const QJsonValue &entry : indexWithPatches.value(QStringLiteral("file_list")).toArray()) {
        QJsonObject object = entry.toObject();
        object.remove(QStringLiteral("patches"));
        list.append(object);
    }
    indexWithPatches.insert(QStringLiteral("file_list"), list);
    // QJsonObject keeps its keys sorted and toJson() has a fixed layout, so equal contents give
    // equal bytes. This also requires the published index to be in that same layout.
    QCOMPARE(QJsonDocument(indexWithPatches).toJson(), plainIndex);
}

// --previous must name a release below the one being published, 5 here, and an equal number is
// refused just like a higher one. The last row gives the option an empty value, a wrong command
// line and so status 2; the others fail with 1 once the folder is looked at.
void TestPublish::refusesPrevious_data()
{
    QTest::addColumn<QString>("previous");   // "{release}" stands for RELEASE_DIR
    QTest::addColumn<int>("earlierRelease"); // of the tree --previous names; 0: none made
    QTest::addColumn<bool>("installed");     // an installed wallet rather than a published tree
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("same release published")
        << "earlier" << 5 << false << 1 << "holds release 5, not earlier than release 5";
    QTest::newRow("later release installed")
        << "earlier" << 6 << true << 1 << "holds release 6, not earlier than release 5";
    QTest::newRow("same release installed")
        << "earlier" << 5 << true << 1 << "holds release 5, not earlier than release 5";
    QTest::newRow("the release itself")
        << "{release}" << 0 << false << 1 << "is the release being published";
    QTest::newRow("not a directory") << "missing" << 0 << false << 1 << "is not a directory";
    QTest::newRow("no directory") << "" << 0 << false << 2 << "--previous needs a directory";
}

void TestPublish::refusesPrevious()
{
    QFETCH(QString, previous);
    QFETCH(int, earlierRelease);
    QFETCH(bool, installed);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    writeRelease(releaseDir, evolvingRelease(2));
    const QString earlier = sandbox->path(QStringLiteral("earlier"));
    // An installed wallet is written with the files of release 2, and then its version.ini is
    // replaced so that it claims the number of the row. A published tree gets the number through a
    // real run from the same release folder.
    if (earlierRelease > 0 && installed) {
        writeInstalledWallet(earlier, 2);
        QVERIFY(writeFile(earlier + QStringLiteral("/version.ini"),
                          "[General]\nversion=" + QByteArray::number(earlierRelease) + "\n"));
    } else if (earlierRelease > 0) {
        QCOMPARE(publish(QString::number(earlierRelease), releaseDir, earlier).exitCode, 0);
    }
    // The empty name has to stay empty, since sandbox->path() could make a real folder of it.
    const QString named = previous == QLatin1String("{release}") ? releaseDir
                          : previous.isEmpty()                   ? QString()
                                                                 : sandbox->path(previous);
    // Option and value are joined with "=" so that an empty value still reaches the publisher as
    // the value of --previous.
    const Published run =
        publish(QStringLiteral("5"), releaseDir, sandbox->path(QStringLiteral("out")),
                {QStringLiteral("--previous=") + named});
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    // In each row the refusal must come before the output folder is made.
    QVERIFY(!QFileInfo::exists(sandbox->path(QStringLiteral("out"))));
}

void TestPublish::unsignedOverSigned_data()
{
    QTest::addColumn<bool>("force");
    QTest::newRow("refused") << false;
    QTest::newRow("forced") << true;
}

// Updaters built with keys would refuse every document of an unsigned tree.
void TestPublish::unsignedOverSigned()
{
    QFETCH(bool, force);
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    writeRelease(releaseDir, {{QStringLiteral("a.dll"), "a"}});
    const QString key = makeKey(QStringLiteral("vendor"));
    QCOMPARE(
        publish(QStringLiteral("1"), releaseDir, outputDir,
                {QStringLiteral("--signing-key"), key, QStringLiteral("--expires"), QStringLiteral("9")})
            .exitCode,
        0);
    const QMap<QString, QByteArray> earlier = snapshot(outputDir);
    // Makes sure the first tree really is signed, by its signature file and by the expiry in its
    // index. Otherwise the refusal below would have nothing to refuse.
    QVERIFY(earlier.contains(QStringLiteral("file_index.json.sig")));
    QVERIFY(earlier.value(QStringLiteral("file_index.json")).contains("expires"));

    const Published run = publish(QStringLiteral("2"), releaseDir, outputDir,
                                  force ? QStringList{QStringLiteral("--force")} : QStringList());
    if (!force) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(QStringLiteral("is signed")), qPrintable(run.err));
        QVERIFY(snapshot(outputDir) == earlier);
        return;
    }
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QMap<QString, QByteArray> now = snapshot(outputDir);
    // A forced unsigned release has to take the old signatures away, since they belong to the
    // documents it replaced. The "sha256" members come only with signing, so they must be gone
    // too.
    QVERIFY(!now.contains(QStringLiteral("config.json.sig")));
    QVERIFY(!now.contains(QStringLiteral("file_index.json.sig")));
    QVERIFY(!now.value(QStringLiteral("file_index.json")).contains("sha256"));
}

// Widening, narrowing or halting a published release writes the manifest
// and its signature again and nothing else; the share and the channel are
// signed with the rest, the expiry kept unless a new one is asked for.
void TestPublish::rolloutResignsManifestOnly()
{
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    writeRelease(releaseDir, standardRelease());
    const QString key = makeKey(QStringLiteral("vendor"));
    const releasesignature::PublicKeys keys =
        releasesignature::parsePublicKeys(QString::fromLatin1(readFile(key + ".pub")));
    const Published run =
        publish(QStringLiteral("8"), releaseDir, outputDir,
                {QStringLiteral("--signing-key"), key, QStringLiteral("--expires"),
                 QStringLiteral("30"), QStringLiteral("--rollout"), QStringLiteral("5")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(run.out.contains(QStringLiteral("Offered to 5 % of wallets.")));
    // Kept as the reference for the whole loop below: each later manifest must equal it in
    // everything but the share.
    ServerManifest published;
    QVERIFY(readManifest(readFile(outputDir + "/config.json"), published));
    QCOMPARE(published.rollout, 5);
    QCOMPARE(published.channel, QStringLiteral("stable"));
    ServerFileIndex index;
    QVERIFY(readFileIndex(readFile(outputDir + "/file_index.json"), index));
    QCOMPARE(index.channel, QStringLiteral("stable"));

    // Not refreshed in the loop, so the tree after each of the three runs is compared with the one
    // first published. A change that crept in at the first step would still be seen at the last.
    QMap<QString, QByteArray> before = snapshot(outputDir);
    // From the 5 % published: widened to 50, halted at 0, then offered to all at 100, so going
    // back up after a halt is covered too.
    for (const int percent : {50, 0, 100}) {
        const Published changed =
            publish({QStringLiteral("rollout"), QStringLiteral("--percent"),
                     QString::number(percent), QStringLiteral("--signing-key"), key, outputDir});
        QVERIFY2(changed.exitCode == 0, qPrintable(changed.err));
        QVERIFY2(changed.out.contains(QStringLiteral("offered to %1 %").arg(percent)),
                 qPrintable(changed.out));
        QMap<QString, QByteArray> after = snapshot(outputDir);
        // take() removes the two files that may change from `after`, and the same two are removed
        // from `rest`, so the comparison covers everything else in the tree.
        const QByteArray manifest = after.take(QStringLiteral("config.json"));
        const QByteArray signature = after.take(QStringLiteral("config.json.sig"));
        QVERIFY(releasesignature::isSignedBy(manifest, signature, keys));
        QMap<QString, QByteArray> rest = before;
        rest.remove(QStringLiteral("config.json"));
        rest.remove(QStringLiteral("config.json.sig"));
        QVERIFY(after == rest); // packages, patches, the index: byte for byte
        ServerManifest read;
        QVERIFY(readManifest(manifest, read));
        QCOMPARE(read.rollout, percent);
        // A copy of the first manifest with only the share replaced. Comparing whole manifests
        // shows that the expiry, the channel and the updater's data were carried over.
        ServerManifest expected = published;
        expected.rollout = percent;
        QVERIFY(read == expected);
    }
}

// Status 1 is for a tree that does not fit the command: signed but no key given, a key given but
// not signed, or no manifest to read. Status 2 is for options that are wrong whatever the tree
// holds.
void TestPublish::rolloutRefuses_data()
{
    QTest::addColumn<QString>("tree");        // "signed", "unsigned", "none"
    QTest::addColumn<QStringList>("options"); // "{key}" stands for a signing key
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("signed tree, no key") << "signed" << QStringList() << 1 << "give --signing-key";
    QTest::newRow("unsigned tree, a key")
        << "unsigned" << QStringList{"--signing-key", "{key}"} << 1 << "is not signed";
    // Nothing was published under this channel, so there is no manifest to change, although the
    // stable one lies in the same output folder.
    QTest::newRow("another channel")
        << "signed" << QStringList{"--signing-key", "{key}", "--channel", "stable2"} << 1
        << "cannot read";
    QTest::newRow("no manifest") << "none" << QStringList() << 1 << "cannot read";
    QTest::newRow("percent above 100")
        << "signed" << QStringList{"--percent", "101"} << 2 << "--percent must be";
    QTest::newRow("bad channel") << "signed" << QStringList{"--channel", "../x"} << 2
                                 << "--channel must be";
    QTest::newRow("expiry without key")
        << "unsigned" << QStringList{"--expires", "3"} << 2 << "--expires needs --signing-key";
}

void TestPublish::rolloutRefuses()
{
    QFETCH(QString, tree);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    writeRelease(releaseDir, standardRelease());
    const QString key = makeKey(QStringLiteral("vendor"));
    // For "none" nothing is published and the output folder does not exist, so `before` is empty
    // and must still be empty at the end.
    if (tree != "none") {
        QStringList signing;
        if (tree == "signed")
            signing << "--signing-key" << key << "--expires"
                    << "30";
        QCOMPARE(publish(QStringLiteral("8"), releaseDir, outputDir, signing).exitCode, 0);
    }
    const QMap<QString, QByteArray> before = snapshot(outputDir);
    options.replaceInStrings(QStringLiteral("{key}"), key);
    // Rows that do not test the percentage get a valid one, so that they are refused for their own
    // reason and not for a missing --percent.
    if (!options.contains(QStringLiteral("--percent")))
        options << "--percent"
                << "0";
    const Published run = publish(QStringList{"rollout"} + options + QStringList{outputDir});
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    QVERIFY(snapshot(outputDir) == before);
}

// A channel is published into its own folder and URL, its documents naming
// it; the stable tree beside it stays as it was.
void TestPublish::channelPrefix()
{
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("out"));
    writeRelease(releaseDir, standardRelease());
    QCOMPARE(publish(QStringLiteral("8"), releaseDir, outputDir).exitCode, 0);
    const QMap<QString, QByteArray> stable = snapshot(outputDir);
    // The output folder and base URL are the same as for the stable release. The publisher itself
    // appends "beta/" to both.
    const Published beta = publish(QStringLiteral("9"), releaseDir, outputDir,
                                   {QStringLiteral("--channel"), QStringLiteral("beta")});
    QVERIFY2(beta.exitCode == 0, qPrintable(beta.err));
    QMap<QString, QByteArray> all = snapshot(outputDir);
    // take() compares each stable file and removes it from the map at once. What is left is what
    // the second run added, and all of that has to lie below "beta/".
    for (auto it = stable.cbegin(); it != stable.cend(); ++it)
        QCOMPARE(all.take(it.key()), it.value());
    for (const QString &name : all.keys())
        QVERIFY2(name.startsWith(QStringLiteral("beta/")), qPrintable(name));
    ServerManifest manifest;
    QVERIFY(readManifest(all.value(QStringLiteral("beta/config.json")), manifest));
    QCOMPARE(manifest.channel, QStringLiteral("beta"));
    QCOMPARE(manifest.updateUrl, baseUrl + QStringLiteral("beta/"));
    QCOMPARE(manifest.release, QStringLiteral("9"));
    ServerFileIndex index;
    QVERIFY(readFileIndex(all.value(QStringLiteral("beta/file_index.json")), index));
    QCOMPARE(index.channel, QStringLiteral("beta"));
    QCOMPARE(index.updateUrl, baseUrl + QStringLiteral("beta/"));
}

// A hidden file counts as something else too, and --force overrides the refusal. An earlier
// published tree needs no --force.
void TestPublish::outputHoldsOnlyAPublishedTree_data()
{
    QTest::addColumn<QString>("holds"); // what OUTPUT_DIR holds before
    QTest::addColumn<bool>("force");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("nothing") << "" << false << 0;
    QTest::newRow("a web site") << "index.html" << false << 1;
    QTest::newRow("only a hidden file") << ".htaccess" << false << 1;
    QTest::newRow("a web site, forced") << "index.html" << true << 0;
    QTest::newRow("an earlier tree") << "earlier" << false << 0;
}

// Publishing into a folder that holds something else than an earlier
// published tree would mix a release into it.
void TestPublish::outputHoldsOnlyAPublishedTree()
{
    QFETCH(QString, holds);
    QFETCH(bool, force);
    QFETCH(int, exitCode);
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("srv"));
    writeRelease(releaseDir, {{QStringLiteral("a.dll"), "a"}});
    // The folder exists in every row, so "nothing" tests an empty output folder rather than a
    // missing one.
    QVERIFY(QDir().mkpath(outputDir));
    if (holds == QLatin1String("earlier"))
        QCOMPARE(publish(QStringLiteral("1"), releaseDir, outputDir).exitCode, 0);
    else if (!holds.isEmpty())
        QVERIFY(writeFile(outputDir + QLatin1Char('/') + holds, "not a release"));
    // Includes hidden files, so the .htaccess of that row is compared as well.
    const QMap<QString, QByteArray> before = snapshot(outputDir);

    const Published run = publish(QStringLiteral("2"), releaseDir, outputDir,
                                  force ? QStringList{QStringLiteral("--force")} : QStringList());
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.err));
    if (exitCode == 0) {
        QVERIFY(QFileInfo::exists(outputDir + QStringLiteral("/file_index.json")));
        return;
    }
    QVERIFY2(run.err.contains(QStringLiteral("holds files but no published release")),
             qPrintable(run.err));
    QCOMPARE(snapshot(outputDir), before);
}

// `warned` is about runs that succeed with a warning. With --strict the same finding ends the run
// with status 1 instead, so `warned` is false there although the message appears.
void TestPublish::signingKeyBuiltIntoTheUpdater_data()
{
    QTest::addColumn<QString>("carries"); // how the updater holds the signing key's public half
    QTest::addColumn<bool>("strict");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("warned");
    QTest::newRow("as UTF-16 (Qt's literals)") << "utf16" << true << 0 << false;
    QTest::newRow("as UTF-8") << "utf8" << true << 0 << false;
    QTest::newRow("another key") << "other" << false << 0 << true;
    QTest::newRow("another key, strict") << "other" << true << 1 << false;
    QTest::newRow("no key at all, strict") << "none" << true << 1 << false;
}

// The public key is read out of the updater being published: one that does
// not carry it would refuse what is signed with it.
void TestPublish::signingKeyBuiltIntoTheUpdater()
{
    QFETCH(QString, carries);
    QFETCH(bool, strict);
    QFETCH(int, exitCode);
    QFETCH(bool, warned);
    const QString key = makeKey(QStringLiteral("vendor"));
    const QString other = makeKey(QStringLiteral("other"));
    QVERIFY(!key.isEmpty() && !other.isEmpty());
    // Signing uses `key` in every row. In the "other" rows the updater carries the public half of
    // a different key, so a key is there to be found, but it is the wrong one. For "none" the text
    // is worked out but not put in.
    const QString publicKey =
        QString::fromLatin1(readFile((carries == QLatin1String("other") ? other : key) + ".pub"))
            .trimmed();
    // 32 bytes in base64 are 11 groups of 4 characters, 44 in all. The check shows that the text
    // holds one key and no line end.
    QCOMPARE(publicKey.size(), 44);
    // Keys lie far into a program: past the first piece the publisher reads.
    QByteArray updater = readFile(fixture(QStringLiteral("updater.exe"))) + noise(3 << 20, 9);
    // 44 code units of two bytes, 88 bytes in the machine's own byte order, which is how a Qt
    // string literal lies in a program.
    if (carries == QLatin1String("utf16") || carries == QLatin1String("other"))
        updater += QByteArray(reinterpret_cast<const char *>(publicKey.utf16()),
                              publicKey.size() * 2);
    else if (carries == QLatin1String("utf8"))
        updater += publicKey.toLatin1();
    // Puts bytes behind the key too, so that it does not stand at the very end of the file.
    updater += noise(1000, 10);
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("srv"));
    writeRelease(releaseDir, {{QStringLiteral("a.dll"), "a"}, {QStringLiteral("ZEVUpdate.exe"), updater}});

    QStringList options{QStringLiteral("--signing-key"), key, QStringLiteral("--expires"),
                        QStringLiteral("30")};
    if (strict)
        options << QStringLiteral("--strict");
    const Published run = publish(QStringLiteral("3"), releaseDir, outputDir, options);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.err));
    const QString said = QStringLiteral("does not carry the public key");
    // The same words come as a warning in a loose run and as the error in a strict one, so both
    // cases expect them.
    QCOMPARE(run.err.contains(said), warned || exitCode != 0);
    // A strict refusal must come before the documents are written.
    QCOMPARE(QFileInfo::exists(outputDir + QStringLiteral("/config.json")), exitCode == 0);
    if (exitCode != 0)
        QVERIFY(run.err.contains(QStringLiteral("(--strict)")));
}

// --json: one object on standard output, whatever happened; progress and
// warnings on standard error.
void TestPublish::jsonSummary()
{
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("srv"));
    writeRelease(releaseDir, {{QStringLiteral("a.dll"), "a"}, {QStringLiteral("b/c.dll"), "cc"}});
    const QStringList json{QStringLiteral("--json")};
    const Published run = publish(QStringLiteral("4"), releaseDir, outputDir, json);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // A single line feed means the object stands on one line with nothing printed before or after
    // it on lines of their own.
    QCOMPARE(run.out.count(QLatin1Char('\n')), 1);
    QJsonParseError error{};
    const QJsonObject summary = QJsonDocument::fromJson(run.out.toUtf8(), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(summary.value("published").toBool(), true);
    QCOMPARE(summary.value("release").toString(), QStringLiteral("4"));
    QCOMPARE(summary.value("files").toInt(), 2);
    // "a" and "cc" are 1 + 2 = 3 bytes. The packages must come to more than that, because the zip
    // format adds its own headers to each.
    QCOMPARE(summary.value("file_bytes").toInt(), 3);
    QVERIFY(summary.value("package_bytes").toInt() > 3);
    QCOMPARE(summary.value("output_dir").toString(), QFileInfo(outputDir).absoluteFilePath());
    // isNull() is false for a member that is not there, so "updater" and "signing" must be present
    // and hold null.
    QVERIFY(summary.value("updater").isNull());
    QVERIFY(summary.value("signing").isNull());
    QCOMPARE(summary.value("warnings").toArray(), QJsonArray());

    // The same release with other files: refused, said as an object too.
    QVERIFY(writeFile(releaseDir + QStringLiteral("/a.dll"), "changed"));
    const Published refused = publish(QStringLiteral("4"), releaseDir, outputDir, json);
    QCOMPARE(refused.exitCode, 1);
    const QJsonObject refusal = QJsonDocument::fromJson(refused.out.toUtf8()).object();
    // The default of true makes a missing "published" member fail, which a plain toBool() would
    // let pass as false.
    QCOMPARE(refusal.value("published").toBool(true), false);
    QVERIFY(refusal.value("error").toString().contains(QStringLiteral("with other files")));
}

void TestPublish::interruptLeavesNothing_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

// Interrupted while it packs, the publisher removes its temporary tree and
// ends as interrupted; the published tree stays as it was.
void TestPublish::interruptLeavesNothing()
{
    QFETCH(int, signal);
    const QString releaseDir = sandbox->path(QStringLiteral("release"));
    const QString outputDir = sandbox->path(QStringLiteral("srv"));
    writeRelease(releaseDir, {{QStringLiteral("a.dll"), "a"}});
    // Gives the interrupted run a finished tree that it must leave alone.
    QCOMPARE(publish(QStringLiteral("1"), releaseDir, outputDir).exitCode, 0);
    const QMap<QString, QByteArray> before = snapshot(outputDir);
    // Long enough to pack that the signal comes in the middle.
    writeRelease(releaseDir, {{QStringLiteral("large.bin"), noise(96 << 20, 11)}});

    // Started by hand, because publish() returns only after the program has ended and could not
    // send it a signal.
    QProcess process;
    process.setProcessEnvironment(sandbox->environment());
    process.start(binDir() + QStringLiteral("/zev-publish"),
                  {QStringLiteral("--release"), QStringLiteral("2"), QStringLiteral("--base-url"),
                   baseUrl, releaseDir, outputDir});
    QVERIFY(process.waitForStarted());
    const QDir beside(sandbox->path());
    // The temporary tree lies beside the output folder and is named after it: a dot, "srv",
    // ".publish-" and a changing rest.
    const QStringList building{QStringLiteral(".srv.publish-*")};
    const auto temporary = [&] {
        return beside.entryList(building, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    // Goes on when the temporary tree appears, or when the program has ended, so a run that fails
    // early does not use up the whole waiting time. The next check tells the two cases apart.
    QVERIFY(waitFor([&] { return !temporary().isEmpty() || process.state() == QProcess::NotRunning; }));
    QVERIFY2(process.state() == QProcess::Running, "the run ended before it could be interrupted");
    // Gives the run a moment to get from making its folder to packing the 96 MiB file.
    QTest::qWait(100);
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(30000));
    // On Unix, CrashExit means that the process died of a signal. So the publisher may not simply
    // exit with a status after cleaning up; its parent has to see the signal as the cause.
    QCOMPARE(process.exitStatus(), QProcess::CrashExit); // ended by the signal
    QVERIFY2(process.readAllStandardError().contains("interrupted"), "no word of the interrupt");
    // The pattern that found the temporary tree while the run was going must find nothing now.
    QCOMPARE(temporary(), QStringList());
    QCOMPARE(snapshot(outputDir), before);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
