// The updater's check as a real process against a real nginx (http and
// https): what it fetches, what it stages and records, and where it stops.
#include "nginxserver.h"
#include "outcome.h"
#include "testca.h"
#include "testsupport.h"

#include <JlCompress.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace testsupport;

namespace {

// Both paths end in a slash because file names are appended directly. The two documents and the
// updater's package lie in the first, the packages of a release in the second.
const QString basePath = QStringLiteral("/download/update/");
const QString filesPath = QStringLiteral("/download/update/files/");

// Gives lower-case hex, the form used in the lists, the package names and the log lines compared
// below.
QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

struct Listed
{
    QString fileName;
    QByteArray bytes;
};

// An update server's tree below nginx's root, built the way a publisher
// would: the two documents, and one zip per file holding it under its base
// name, named after the file and its digest.
class ServerTree
{
public:
    explicit ServerTree(const NginxServer &server) : server(server) {}

    // The documents name the server by `name` instead of its address.
    void setHostName(const QString &name) { hostName = name; }
    // Swaps only the address text, so scheme, port and path stay as nginx serves them. Without a
    // host name the server's own URL is returned.
    QString url(const QString &path) const
    {
        QString url = server.url(path);
        if (!hostName.isEmpty())
            url.replace("127.0.0.1", hostName);
        return url;
    }

    // Returns the bytes it wrote, so a test can compare the staged copy with them. indexFile
    // changes only the name given in the manifest; fileIndex() still writes file_index.json, and a
    // test that wants another name has to rename the file.
    QByteArray manifest(const QString &updaterMd5, const QString &updaterVersion = "1.0.6.0",
                        const QString &indexFile = "file_index.json")
    {
        QJsonObject object{{"update_version", updaterVersion},
                           {"update_url", url(basePath)},
                           {"update_system_name", "ZEVUpdate.exe"},
                           {"update_system_md5", updaterMd5},
                           {"update_index_file", indexFile}};
        return write(basePath + "config.json", QJsonDocument(object).toJson());
    }

    // The "update_url" here points at the packages' directory, unlike the manifest's, which points
    // at the directory of the documents.
    QByteArray fileIndex(const QString &release, const QJsonArray &files)
    {
        QJsonObject object{
            {"version", release}, {"update_url", url(filesPath)}, {"file_list", files}};
        return write(basePath + "file_index.json", QJsonDocument(object).toJson());
    }

    // Publishes a package; returns the entry that lists it.
    QJsonObject package(const QString &urlPath, const QString &fileName, const QByteArray &bytes,
                        const QString &listedHash = QString())
    {
        // A listedHash makes a damaged package: the zip's name and its entry carry that digest
        // while the member holds other bytes.
        const QString hash = listedHash.isEmpty() ? md5Of(bytes) : listedHash;
        QTemporaryDir scratch;
        // The member is written under its base name alone, so data/sub/dir/blob.bin is zipped as
        // blob.bin and the directories appear only in the zip's own path.
        const QString member = scratch.path() + '/' + QFileInfo(fileName).fileName();
        const QString zip = server.root() + urlPath + fileName + '.' + hash + ".zip";
        // The steps depend on each other from left to right: the member must exist before it is
        // packed, and so must the directory the zip goes into. If one fails, an empty object is
        // returned.
        if (!writeFile(member, bytes) || !QDir().mkpath(QFileInfo(zip).absolutePath()) ||
            !JlCompress::compressFile(zip, member))
            return {};
        return QJsonObject{{"file_name", fileName}, {"version", ""}, {"hash", hash}};
    }

    QByteArray write(const QString &urlPath, const QByteArray &bytes)
    {
        writeFile(server.root() + urlPath, bytes);
        return bytes;
    }

private:
    // Held by reference, so the server has to outlive the tree; the tests declare it first.
    const NginxServer &server;
    QString hostName;
};

// Arguments for unshare: `command` in a mount namespace of its own in which
// `hostsFile` is /etc/hosts (needs root).
QStringList withHosts(const QString &hostsFile, const QStringList &command)
{
    // sh takes the first argument after the script as $0, here the hosts file, and the rest as
    // "$@", so paths with blanks need no quoting. A failed mount keeps the command from running.
    // exec puts the command in the shell's place, so terminate() and kill() on the QProcess reach
    // the command itself.
    return QStringList{"--mount", "sh", "-c", R"(mount --bind "$0" /etc/hosts && exec "$@")",
                       hostsFile} +
           command;
}

// A real tinyproxy on 127.0.0.1, started in the foreground with its
// configuration and log in a temporary directory.
class TinyProxy
{
public:
    // Asks the proxy to end and gives it five seconds before killing it. The wait after kill()
    // makes sure it is gone before the directory with its log is removed.
    ~TinyProxy()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished();
            }
        }
    }

    // With `credentials` ("user password") the proxy asks every client for
    // them. It resolves names with `hostsFile` as its /etc/hosts.
    bool start(const QString &hostsFile, const QString &credentials = QString())
    {
        // Another process can take the port between the probe's close and the proxy's own listen,
        // so a failed start is tried again with a new port, up to five times.
        for (int attempt = 0; attempt < 5; ++attempt) {
            QTcpServer probe;
            // Port 0 lets the system pick a free one.
            if (!probe.listen(QHostAddress::LocalHost, 0))
                return false;
            port = probe.serverPort();
            // The probe has to let go of the port, or the proxy could not listen on it.
            probe.close();
            // requests() reads the log named here, so the file name and a log level that keeps the
            // request lines must stay in step with it.
            QString conf = QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 60\n"
                                          "LogFile \"%2/tinyproxy.log\"\nLogLevel Connect\n"
                                          "MaxClients 20\nAllow 127.0.0.1\n")
                               .arg(port)
                               .arg(dir.path());
            if (!credentials.isEmpty())
                conf += "BasicAuth " + credentials + '\n';
            if (!writeFile(dir.path() + "/tinyproxy.conf", conf.toUtf8()))
                return false;
            process.setStandardOutputFile(QProcess::nullDevice());
            process.setStandardErrorFile(QProcess::nullDevice());
            process.start("unshare", withHosts(hostsFile, {"/usr/bin/tinyproxy", "-d", "-c",
                                                           dir.path() + "/tinyproxy.conf"}));
            if (!process.waitForStarted())
                return false;
            // The wait also ends when the process has died, so that a lost port does not cost the
            // full timeout. That is why `up` alone proves nothing and the state is checked again
            // below.
            const bool up = waitFor([&] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, port);
                return process.state() != QProcess::Running || socket.waitForConnected(200);
            });
            if (up && process.state() == QProcess::Running)
                return true;
            process.kill();
            process.waitForFinished();
        }
        return false;
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    // What the clients asked for: "GET <absolute URL>" or "CONNECT <host:port>".
    QStringList requests() const
    {
        QStringList found;
        const QStringList lines =
            QString::fromUtf8(readFile(dir.path() + "/tinyproxy.log")).split('\n');
        for (const QString &line : lines) {
            const int at = line.indexOf("): ");
            if (line.contains("Request (file descriptor") && at > 0)
                found << line.mid(at + 3).section(' ', 0, 1);
        }
        return found;
    }

private:
    // Declared before the process, so it is destroyed after it and the proxy never loses its
    // configuration or log while running.
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
};

} // namespace

// A test builds a sandbox and a server, publishes a tree, lets the updater run to its end and then
// compares what is left: the exit code, nginx's request log, the state file and the staging
// directory. Sandbox and server are made anew in every test, so no row sees another's files.
class TestCheckRoads : public QObject
{
    Q_OBJECT

private slots:
    void nothingToDo_data();
    void nothingToDo();
    void releaseStaged();
    void digestMismatchEndsOnSixthFailure();
    void endsWithoutRecording_data();
    void endsWithoutRecording();
    void fileIndexUnderAnyName();
    void hostileFileIndex_data();
    void hostileFileIndex();
    void updaterPackageStaged();
    void certificateTrust_data();
    void certificateTrust();
    void throughProxy_data();
    void throughProxy();
    void resumeFromNginx_data();
    void resumeFromNginx();

private:
    using Run = ProgramRun;

    static Run runUpdater(const Sandbox &sandbox, const NginxServer &server,
                          const QStringList &arguments = {}, const QProcessEnvironment &extra = {},
                          const QString &hostsFile = QString())
    {
        QProcessEnvironment env = sandbox.environment();
        env.insert("ZEV_UPDATE_BASE_URL", server.url(basePath));
        // Inserted last, so a test's own variables win. throughProxy() relies on this to replace
        // the base URL with one that names the host.
        env.insert(extra);
        QProcess updater;
        updater.setProcessEnvironment(env);
        const QString program = sandbox.walletDir() + "/ZEVUpdate.exe";
        // Only a run with a hosts file of its own goes through unshare and needs root; the others
        // start the program directly.
        if (hostsFile.isEmpty())
            updater.start(program, arguments);
        else
            updater.start("unshare", withHosts(hostsFile, QStringList{program} + arguments));
        return finishProgramRun(updater);
    }

    // A manifest with this digest says that the installed updater is the current one, so the run
    // goes on to the file index instead of replacing the updater first.
    static QString installedUpdaterMd5(const Sandbox &sandbox)
    {
        return md5Of(readFile(sandbox.walletDir() + "/ZEVUpdate.exe"));
    }

    // A sandbox with the updater installed and a state file at `release`.
    static bool prepare(Sandbox &sandbox, const QString &release = QString())
    {
        // An empty release writes no state file at all, which stands for a wallet that has never
        // recorded one.
        if (!sandbox.installProgram("ZEVUpdate.exe"))
            return false;
        // The settings object is a temporary, and its destruction at the end of the statement
        // writes the file before the updater starts.
        if (!release.isEmpty())
            QSettings(sandbox.walletDir() + "/version.ini", QSettings::IniFormat)
                .setValue("version", release);
        return true;
    }

    // Puts the paths into the form of server.requests(), the status followed by the path.
    static QStringList ok(const QStringList &paths)
    {
        QStringList lines;
        for (const QString &path : paths)
            lines << "200 " + path;
        return lines;
    }
};

void TestCheckRoads::nothingToDo_data()
{
    QTest::addColumn<QString>("stateRelease");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("recorded"); // "version" afterwards
    QTest::newRow("same release") << "12" << QStringList{} << "version is latest"
                                  << "12";
    // The release differs, 11 against 12, but no file does, so 12 is recorded without staging
    // anything.
    QTest::newRow("every file current") << "11" << QStringList{} << "all files is update"
                                        << "12";
    // With the argument "update" the run skips the manifest and asks for the file index alone. No
    // release is recorded beforehand.
    QTest::newRow("run mode update, every file current")
        << "" << QStringList{"update"} << "all files is update"
        << "12";
}

// Nothing differs: the run ends without a list, a flag or a notice.
void TestCheckRoads::nothingToDo()
{
    QFETCH(QString, stateRelease);
    QFETCH(QStringList, arguments);
    QFETCH(QString, logLine);
    QFETCH(QString, recorded);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, stateRelease) && server.start());
    const QString toolRecord = sandbox.path("tool-starts.txt");
    QVERIFY(writeRecorder(sandbox.walletDir() + "/ZEVUpTool.exe", toolRecord));
    // The same bytes are published below, so the digests agree and no package is due.
    QVERIFY(writeFile(sandbox.walletDir() + "/lang/zh_CN.qm", "current"));
    ServerTree tree(server);
    tree.manifest(installedUpdaterMd5(sandbox));
    tree.fileIndex("12", {tree.package(filesPath, "lang/zh_CN.qm", "current")});

    const Run run = runUpdater(sandbox, server, arguments);
    QCOMPARE(run.exitCode, int(Outcome::UpToDate));
    QVERIFY2(run.lines().contains(logLine), run.log);
    const QStringList fetched =
        arguments.isEmpty() ? QStringList{basePath + "config.json"} : QStringList{};
    const QStringList expected = ok(fetched + QStringList{basePath + "file_index.json"});
    QCOMPARE(server.requests(expected.size()), expected);
    QCOMPARE(stateValue(sandbox, "version").toString(), recorded);
    // The key must be missing, which is stricter than being false.
    QVERIFY(!stateValue(sandbox, "download").isValid());
    QVERIFY(!QFile::exists(sandbox.stagingDir() + "/update_file_index.json"));
    const QStringList documents = fetched.isEmpty() ? QStringList{"file_index.json"}
                                                    : QStringList{"config.json", "file_index.json"};
    // Just the fetched documents may lie in the staging directory, so a leftover package or an
    // unpacked file fails here.
    QCOMPARE(readTree(sandbox.stagingDir()).keys(), documents);
}

// Three of four files differ (one large, two in subdirectories); each is
// fetched, unpacked and checked in list order, then the release is recorded.
void TestCheckRoads::releaseStaged()
{
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, "11") && server.start());
    // Two files hold other bytes than release 12, and qwindows.dll is not there at all, which must
    // count as a difference too. zh_CN.qm is already current.
    QVERIFY(writeFile(sandbox.walletDir() + "/ZEVCOINWallet.exe", "release 11 wallet"));
    QVERIFY(writeFile(sandbox.walletDir() + "/data/sub/dir/blob.bin", "release 11 blob"));
    QVERIFY(writeFile(sandbox.walletDir() + "/lang/zh_CN.qm", "current"));
    QVERIFY(writeFile(sandbox.path("wallet.ini"), "[settings]\nlanguage=cn\n"));
    Tree walletBefore = readTree(sandbox.walletDir());
    // The run itself rewrites version.ini, so it is left out of the comparison on both sides.
    walletBefore.remove("version.ini");

    // 3 MiB and 17 bytes, 3145745 in all, so the file does not end on a round block size.
    QByteArray blob(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < blob.size(); ++i)
        blob[i] = char((quint32(i) * 7919u) >> 5);
    const Tree release{{"ZEVCOINWallet.exe", "release 12 wallet"},
                       {"plugins/platforms/qwindows.dll", "release 12 platform plugin"},
                       {"data/sub/dir/blob.bin", blob}};
    ServerTree tree(server);
    const QByteArray manifest = tree.manifest(installedUpdaterMd5(sandbox));
    QJsonArray files;
    // Written out instead of taken from the Tree, because the order of the list decides the order
    // of the requests checked below.
    for (const QString name :
         {"ZEVCOINWallet.exe", "plugins/platforms/qwindows.dll", "data/sub/dir/blob.bin"})
        files.append(tree.package(filesPath, name, release.value(name)));
    files.append(tree.package(filesPath, "lang/zh_CN.qm", "current"));
    const QByteArray index = tree.fileIndex("12", files);

    const Run run = runUpdater(sandbox, server, {}, {});
    QCOMPARE(run.exitCode, int(Outcome::Staged));
    const QStringList lines = run.lines();
    const QStringList progress{"1 / 4", "2 / 4", "4 / 4", "files is update over"};
    int from = 0;
    for (const QString &line : progress) {
        // Each search begins where the last line was found, so the order is checked while other
        // lines may lie between. A missing line gives -1.
        from = lines.indexOf(line, from);
        QVERIFY2(from >= 0, qPrintable("missing or out of order: " + line + "\n" + run.log));
    }
    QStringList fetched{basePath + "config.json", basePath + "file_index.json"};
    // Rebuilds the package URLs from the first three entries. The fourth file is current, so a
    // request for it would be one too many.
    for (int i = 0; i < 3; ++i)
        fetched << filesPath + files.at(i)["file_name"].toString() + '.' +
                       files.at(i)["hash"].toString() + ".zip";
    QCOMPARE(server.requests(fetched.size()), ok(fetched));

    // The staging directory byte for byte: documents kept, packages gone,
    // files unpacked below the release, and the update list.
    Tree staged = readTree(sandbox.stagingDir());
    // Taken out because it is compared by its content, not by its bytes.
    const QByteArray list = staged.take("update_file_index.json");
    Tree expected{{"config.json", manifest}, {"file_index.json", index}};
    // The files are expected below the release's directory, for example 12/data/sub/dir/blob.bin.
    for (auto it = release.cbegin(); it != release.cend(); ++it)
        expected.insert("12/" + it.key(), it.value());
    QCOMPARE(staged.keys(), expected.keys());
    QVERIFY(staged == expected);
    const QJsonObject listed = QJsonDocument::fromJson(list).object();
    QCOMPARE(listed.value("version").toString(), QStringLiteral("12"));
    // The list must hold the three differing files in the index's order, with their entries
    // unchanged.
    QCOMPARE(listed.value("file_list").toArray(),
             (QJsonArray{files.at(0), files.at(1), files.at(2)}));

    // Release 12 is recorded as soon as it is staged, while the wallet still has the files of
    // release 11; "download" set to true is what marks the installation as still to be done.
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("12"));
    QCOMPARE(stateValue(sandbox, "download").toBool(), true);
    QVERIFY(!stateValue(sandbox, "update").isValid());
    QVERIFY(!QFile::exists(sandbox.backupDir()));
    Tree walletAfter = readTree(sandbox.walletDir());
    walletAfter.remove("version.ini");
    QVERIFY(walletAfter == walletBefore); // installing is the tool's work
}

void TestCheckRoads::digestMismatchEndsOnSixthFailure()
{
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, "11") && server.start());
    ServerTree tree(server);
    tree.manifest(installedUpdaterMd5(sandbox));
    // The zip arrives whole and unpacks, but its content has another digest than its entry, so it
    // is the check after unpacking that fails.
    const QJsonObject damaged =
        tree.package(filesPath, "a.dll", "what arrives", md5Of("what was published"));
    // Asked for ahead while a.dll travels, but never handed on.
    const QJsonObject next = tree.package(filesPath, "b.dll", "never reached");
    tree.fileIndex("12", {damaged, next});

    const Run run = runUpdater(sandbox, server);
    QCOMPARE(run.exitCode, int(Outcome::PackageRefused));
    const QString package = filesPath + "a.dll." + md5Of("what was published") + ".zip";
    QStringList fetched{basePath + "config.json", basePath + "file_index.json"};
    // The first attempt and five repeats, each of them a complete request.
    for (int attempt = 0; attempt < 6; ++attempt)
        fetched << package;
    QStringList requests = server.requests(fetched.size());
    const QString aheadPackage = filesPath + "b.dll." + md5Of("never reached") + ".zip";
    // The request for b.dll may or may not reach nginx before the run ends, and at no fixed place
    // among the others, so it is taken out before the order is compared.
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [&](const QString &request) {
                                      return request.endsWith(QLatin1Char(' ') + aheadPackage);
                                  }),
                   requests.end());
    QCOMPARE(requests, ok(fetched));
    QVERIFY(!run.log.contains("b.dll"));
    const QString mismatch = "localmd5 \"" + md5Of("what arrives") + "\" checkMD5 \"" +
                             md5Of("what was published") + "\"";
    QCOMPARE(run.lines().count(mismatch), 6);
    QCOMPARE(run.lines().count("filename \"a.dll\""), 6);
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("11"));
    QVERIFY(!stateValue(sandbox, "download").isValid());
    // The refused a.dll stays unpacked below the release, but there is no update list and the
    // state file still says 11, so nothing marks it as ready to install.
    QCOMPARE(readTree(sandbox.stagingDir()).keys(),
             (QStringList{"12/a.dll", "config.json", "file_index.json"}));
}

void TestCheckRoads::endsWithoutRecording_data()
{
    QTest::addColumn<QString>("broken"); // which part of the server is missing or damaged
    // "package" stands for the package's path, which contains a digest and is filled in once the
    // tree is built.
    QTest::addColumn<QStringList>("requests");
    const QString config = basePath + "config.json";
    const QString index = basePath + "file_index.json";
    QTest::newRow("manifest not found") << "no manifest" << QStringList{"404 " + config};
    QTest::newRow("file index not found")
        << "no file index" << QStringList{"200 " + config, "404 " + index};
    QTest::newRow("package not found")
        << "no package" << QStringList{"200 " + config, "200 " + index, "404 package"};
    QTest::newRow("manifest not JSON") << "manifest not JSON" << QStringList{"200 " + config};
    QTest::newRow("file index not JSON")
        << "file index not JSON" << QStringList{"200 " + config, "200 " + index};
}

void TestCheckRoads::endsWithoutRecording()
{
    QFETCH(QString, broken);
    QFETCH(QStringList, requests);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, "11") && server.start());
    ServerTree tree(server);
    // The complete tree is published first and then damaged in one place, so everything up to that
    // place works.
    tree.manifest(installedUpdaterMd5(sandbox));
    const QJsonObject entry = tree.package(filesPath, "a.dll", "release 12");
    tree.fileIndex("12", {entry});
    const QString package = filesPath + "a.dll." + entry["hash"].toString() + ".zip";
    if (broken == "no manifest")
        QVERIFY(QFile::remove(server.root() + basePath + "config.json"));
    if (broken == "no file index")
        QVERIFY(QFile::remove(server.root() + basePath + "file_index.json"));
    if (broken == "no package")
        QVERIFY(QFile::remove(server.root() + package));
    if (broken == "manifest not JSON")
        tree.write(basePath + "config.json", "<html><body>Moved</body></html>");
    // Valid up to the point where it breaks off inside the list, as a cut-off document would be.
    if (broken == "file index not JSON")
        tree.write(basePath + "file_index.json", R"({"version":"12","file_list":[)");
    // The leading blank limits this to the row that ends in " package", turning "404 package" into
    // "404 " and the real path.
    requests.replaceInStrings(" package", ' ' + package);

    const Run run = runUpdater(sandbox, server);
    // The expected result hangs on the wording of the row: a value starting with "no " means a
    // missing file and a server failure, the others a document that arrived but could not be used.
    QCOMPARE(run.exitCode,
             int(broken.startsWith("no ") ? Outcome::ServerFailure : Outcome::DocumentRefused));
    QCOMPARE(server.requests(requests.size()), requests);
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("11"));
    QVERIFY(!stateValue(sandbox, "download").isValid());
    QVERIFY(!QFile::exists(sandbox.stagingDir() + "/update_file_index.json"));
    QVERIFY2(!run.lines().contains("files is update over"), run.log);
}

// The document the manifest names as the file index is read as one, under
// whatever name; it is never taken for a package, nor a package for it.
void TestCheckRoads::fileIndexUnderAnyName()
{
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, "11") && server.start());
    ServerTree tree(server);
    tree.manifest(installedUpdaterMd5(sandbox), "1.0.6.0", "index.json");
    const QJsonObject entry = tree.package(filesPath, "a.dll", "release 12");
    tree.fileIndex("12", {entry});
    // fileIndex() writes under a fixed name. After the rename nothing lies under the old one, so
    // an updater that asked for it would get a 404.
    QVERIFY(QFile::rename(server.root() + basePath + "file_index.json",
                          server.root() + basePath + "index.json"));

    const Run run = runUpdater(sandbox, server);
    QCOMPARE(run.exitCode, int(Outcome::Staged));
    const QString package = filesPath + "a.dll." + entry["hash"].toString() + ".zip";
    QCOMPARE(server.requests(3), ok({basePath + "config.json", basePath + "index.json", package}));
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("12"));
    QCOMPARE(readFile(sandbox.stagingDir() + "/12/a.dll"), QByteArray("release 12"));
}

void TestCheckRoads::hostileFileIndex_data()
{
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("dot-dot") << "12"
                             << "../../../escaped.dll";
    // Starts in a real-looking directory and still ends two levels above where it began, so
    // looking at the first part alone is not enough.
    QTest::newRow("dot-dot inside") << "12"
                                    << "plugins/../../../escaped.dll";
    QTest::newRow("absolute") << "12"
                              << "/tmp/escaped.dll";
    // Drive letters and the backslashes of the next row are ordinary characters in a Linux path,
    // yet they are refused here as well.
    QTest::newRow("drive letter") << "12"
                                  << "C:/escaped.dll";
    QTest::newRow("backslash") << "12"
                               << "..\\..\\escaped.dll";
    // The release becomes a directory name below the staging directory, so it needs the same check
    // as a file name.
    QTest::newRow("separator in the release") << "../../.."
                                              << "escaped.dll";
    // These become ".." only when percent-decoded, and must be refused in their encoded form too.
    QTest::newRow("encoded dot-dot") << "12"
                                     << "%2e%2e/%2e%2e/%2e%2e/escaped.dll";
}

// The names are refused before anything is fetched or written for them.
void TestCheckRoads::hostileFileIndex()
{
    QFETCH(QString, release);
    QFETCH(QString, fileName);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, "11") && server.start());
    ServerTree tree(server);
    tree.manifest(installedUpdaterMd5(sandbox));
    // Written by hand, because package() would use the name as a path and put its zip outside the
    // tree.
    QJsonObject entry{{"file_name", fileName}, {"version", ""}, {"hash", md5Of("x")}};
    // fine.dll is in order and published, but must not be fetched either: one bad name refuses the
    // whole index.
    tree.fileIndex(release, {entry, tree.package(filesPath, "fine.dll", "fine")});
    const Tree before = readTree(sandbox.path());

    const Run run = runUpdater(sandbox, server);
    QCOMPARE(run.exitCode, int(Outcome::DocumentRefused));
    QCOMPARE(server.requests(2), ok({basePath + "config.json", basePath + "file_index.json"}));
    Tree after = readTree(sandbox.path());
    // take() removes the two documents the run may add, and the comparison also makes sure that
    // they were there and not empty.
    QCOMPARE(after.take("home/AppData/Roaming/ZEVUpdate/config.json").isEmpty(), false);
    QCOMPARE(after.take("home/AppData/Roaming/ZEVUpdate/file_index.json").isEmpty(), false);
    // keys() returns a list of its own, so entries can be removed from the map during the loop.
    for (const QString &path : after.keys()) {
        if (path.startsWith("run/") || sandbox.isLogPath(path)) // the guard, the log
            after.remove(path);
    }
    QCOMPARE(after.keys(), before.keys());
    // The row with an absolute path would write outside the sandbox, where the comparison above
    // cannot see it.
    QVERIFY(!QFile::exists("/tmp/escaped.dll"));
}

// The manifest names another updater: its package is staged at the top as
// "ZEVUpdate.exe", the "update" flag is set, and the install tool is written
// out and started to put it in place.
void TestCheckRoads::updaterPackageStaged()
{
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, "11") && server.start());
    // The install tool starts whatever was put in place, so the new updater is a script that ends
    // at once.
    const QByteArray newUpdater = "#!/bin/sh\n# the next updater\nexit 0\n";
    ServerTree tree(server);
    tree.manifest(md5Of(newUpdater), "1.0.7.0");
    // The updater's package lies beside the documents, not in the directory of the release's
    // files.
    tree.package(basePath, "ZEVUpdate.exe", newUpdater);
    // The index is published, but the run must stop at the new updater and not ask for it.
    tree.fileIndex("12", {tree.package(filesPath, "a.dll", "never fetched in this run")});

    const Run run = runUpdater(sandbox, server);
    QCOMPARE(run.exitCode, int(Outcome::UpdaterStaged));
    QCOMPARE(server.requests(2), ok({basePath + "config.json",
                                     basePath + "ZEVUpdate.exe." + md5Of(newUpdater) + ".zip"}));
    QCOMPARE(readFile(sandbox.stagingDir() + "/ZEVUpdate.exe"), newUpdater);
    QVERIFY(!QFile::exists(sandbox.stagingDir() + "/ZEVUpdate.exe." + md5Of(newUpdater) + ".zip"));
    QCOMPARE(stateValue(sandbox, "update").toBool(), true);
    // Only the updater was staged, so the wallet's release stays at 11 for the next run to deal
    // with.
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("11"));
    QVERIFY(!stateValue(sandbox, "download").isValid());
    QCOMPARE(readFile(sandbox.walletDir() + "/ZEVUpTool.exe"),
             readFile(programDir() + "/ZEVUpTool.exe"));
    // The tool, started detached, replaces the updater and starts the new one;
    // let it finish before the sandbox goes.
    QVERIFY(
        waitFor([&] { return readFile(sandbox.walletDir() + "/ZEVUpdate.exe") == newUpdater; }));
}

void TestCheckRoads::certificateTrust_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("authority named by SSL_CERT_FILE") << true;
    QTest::newRow("unknown authority") << false;
}

void TestCheckRoads::certificateTrust()
{
    QFETCH(bool, trusted);
    TestCa ca;
    QVERIFY2(ca.create() && ca.issueServerCertificate("server", {"IP:127.0.0.1", "DNS:localhost"}),
             qPrintable(ca.lastError()));
    Sandbox sandbox;
    NginxServer server;
    // The state already says 12, so a trusted run needs only the two documents and ends as up to
    // date.
    QVERIFY(prepare(sandbox, "12") &&
            server.start(ca.certificatePath("server"), ca.keyPath("server")));
    QVERIFY(server.url(basePath).startsWith("https://"));
    ServerTree tree(server);
    tree.manifest(installedUpdaterMd5(sandbox));
    tree.fileIndex("12", {tree.package(filesPath, "a.dll", "a")});

    QProcessEnvironment extra;
    if (trusted)
        extra.insert("SSL_CERT_FILE", ca.caPath());
    const Run run = runUpdater(sandbox, server, {}, extra);
    QCOMPARE(run.exitCode, int(trusted ? Outcome::UpToDate : Outcome::ServerFailure));
    // Without trust the TLS handshake fails before any HTTP request is sent, so nginx has nothing
    // to log.
    QCOMPARE(server.requests(trusted ? 2 : 0),
             trusted ? ok({basePath + "config.json", basePath + "file_index.json"})
                     : QStringList{});
}

void TestCheckRoads::throughProxy_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<QString>("noProxy");
    QTest::addColumn<QString>("credentials"); // the proxy asks for these
    QTest::newRow("http") << false << ""
                          << "";
    QTest::newRow("https through CONNECT") << true << ""
                                           << "";
    // The server's name comes second, so the value has to be split at the comma to match.
    QTest::newRow("no_proxy bypasses") << false << "example.org,zev-update.test"
                                       << "";
    QTest::newRow("proxy asks for credentials") << false << ""
                                                << "user secret";
}

// The system's proxy settings (here the environment) carry every request;
// a proxy that wants credentials ends the run with one line and nothing
// recorded. Qt never sends a request for a loopback address through a
// proxy, so the server is named "zev-update.test", which the updater and
// the proxy resolve to 127.0.0.1 with an /etc/hosts of their own.
void TestCheckRoads::throughProxy()
{
    QFETCH(bool, https);
    QFETCH(QString, noProxy);
    QFETCH(QString, credentials);
    if (!QFile::exists("/usr/bin/tinyproxy"))
        QSKIP("tinyproxy is not installed (scripts/deps.sh installs it)");
    const QString name = "zev-update.test";
    QTemporaryDir scratch;
    const QString hostsFile = scratch.path() + "/hosts";
    QVERIFY(writeFile(hostsFile, "127.0.0.1 localhost\n127.0.0.1 " + name.toUtf8() + '\n'));
    // Tries the namespace and the mount with a harmless lookup first, so that a machine without
    // the rights skips the test instead of failing it.
    QProcess probe;
    probe.start("unshare", withHosts(hostsFile, {"getent", "hosts", name}));
    if (!probe.waitForFinished() || probe.exitCode() != 0)
        QSKIP("needs root for an /etc/hosts of the test's own (unshare --mount)");

    // The certificate carries the name alone, because every URL in this test uses it instead of
    // the address.
    TestCa ca;
    if (https)
        QVERIFY2(ca.create() && ca.issueServerCertificate("server", {"DNS:" + name}),
                 qPrintable(ca.lastError()));
    Sandbox sandbox;
    NginxServer server;
    TinyProxy proxy;
    QVERIFY(prepare(sandbox, "11"));
    QVERIFY(https ? server.start(ca.certificatePath("server"), ca.keyPath("server"))
                  : server.start());
    QVERIFY(proxy.start(hostsFile, credentials));
    ServerTree tree(server);
    // Has to come before the documents are written, since their "update_url" values are made with
    // this name.
    tree.setHostName(name);
    tree.manifest(installedUpdaterMd5(sandbox));
    const QJsonObject entry = tree.package(filesPath, "a.dll", "release 12");
    tree.fileIndex("12", {entry});
    const QStringList paths{basePath + "config.json", basePath + "file_index.json",
                            filesPath + "a.dll." + entry["hash"].toString() + ".zip"};

    QProcessEnvironment extra;
    extra.insert("ZEV_UPDATE_BASE_URL", tree.url(basePath));
    extra.insert("http_proxy", proxy.url());
    extra.insert("https_proxy", proxy.url());
    if (!noProxy.isEmpty())
        extra.insert("no_proxy", noProxy);
    if (https)
        extra.insert("SSL_CERT_FILE", ca.caPath());
    const Run run = runUpdater(sandbox, server, {}, extra, hostsFile);
    QCOMPARE(run.exitCode, int(credentials.isEmpty() ? Outcome::Staged : Outcome::ServerFailure));

    if (!credentials.isEmpty()) {
        // Exactly one line, so the run must not repeat the request or the message.
        QCOMPARE(run.lines().filter("proxy asks for credentials").size(), 1);
        // The proxy saw the request for the manifest once, and since it answered that itself,
        // nginx saw nothing.
        QCOMPARE(proxy.requests(), QStringList{"GET " + tree.url(paths.first())});
        QVERIFY(server.requests().isEmpty());
        QVERIFY(!stateValue(sandbox, "download").isValid());
        QVERIFY(!QFile::exists(sandbox.stagingDir() + "/update_file_index.json"));
        return;
    }
    QCOMPARE(server.requests(3), ok(paths));
    QCOMPARE(stateValue(sandbox, "download").toBool(), true);
    QStringList expected;
    // With no_proxy set the expected list stays empty: the files still arrive, but the proxy must
    // not have seen a request.
    if (noProxy.isEmpty()) {
        // For https the proxy learns only host and port, so the three paths give the same CONNECT
        // line; for http it sees every full URL.
        for (const QString &path : paths)
            expected << (https ? "CONNECT " + name + ':' + QString::number(server.port())
                               : "GET " + tree.url(path));
    }
    QStringList seen = proxy.requests();
    if (https) {
        // One tunnel may carry several requests.
        expected.removeDuplicates();
        seen.removeDuplicates();
    }
    QCOMPARE(seen, expected);
}

void TestCheckRoads::resumeFromNginx_data()
{
    QTest::addColumn<bool>("republished");
    QTest::newRow("same package: the rest only") << false;
    QTest::newRow("republished (other ETag): whole") << true;
}

// A run killed part-way through a package leaves it with nginx's validator;
// the next run asks nginx for the rest with Range and If-Range, and nginx
// sends it (206) while the file is the one that began it, or the whole file
// (200) once it has been published anew.
void TestCheckRoads::resumeFromNginx()
{
    QFETCH(bool, republished);
    Sandbox sandbox;
    NginxServer server;
    // Whole-file answers trickle, so that the first run is caught half-way;
    // range answers come at full speed.
    server.setServerDirectives("    if ($http_range = \"\") { set $limit_rate 1m; }\n");
    QVERIFY(prepare(sandbox, "11") && server.start());
    // 6 << 20 is 6291456 bytes, about six seconds at the limited rate. Random bytes hardly shrink
    // in a zip, so the package stays that large, and the fixed seed gives the same ones in each
    // run.
    QByteArray big(6 << 20, Qt::Uninitialized);
    QRandomGenerator random(6);
    random.fillRange(reinterpret_cast<quint32 *>(big.data()), big.size() / 4);
    ServerTree tree(server);
    tree.manifest(installedUpdaterMd5(sandbox));
    const QJsonObject entry = tree.package(filesPath, "data/big.bin", big);
    tree.fileIndex("12", {entry});
    const QString packageName = "data/big.bin." + entry["hash"].toString() + ".zip";
    const QString packageUrl = filesPath + packageName;
    // A package under way is kept below the release's directory under its published name, with the
    // validator beside it in a file ending in ".resume".
    const QString partial = sandbox.stagingDir() + "/12/" + packageName;

    QProcessEnvironment env = sandbox.environment();
    env.insert("ZEV_UPDATE_BASE_URL", server.url(basePath));
    // Started by hand, because runUpdater() waits for the end and this run has to be killed in the
    // middle.
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(sandbox.walletDir() + "/ZEVUpdate.exe", QStringList());
    const bool caught = waitFor(
        [&] {
            // Waits for at least 524288 bytes and for the validator, since the next run needs both
            // to ask for the rest.
            return QFileInfo(partial).size() >= (512 << 10) && QFile::exists(partial + ".resume");
        },
        30000);
    first.kill();
    first.waitForFinished();
    // Checked after the kill, so the process is gone even when the wait has failed.
    QVERIFY2(caught, first.readAllStandardError().constData());
    // Measured once nothing writes to the file any more, because the second run must name this
    // very number.
    const qint64 kept = QFileInfo(partial).size();
    QVERIFY(kept < big.size());

    if (republished) {
        // The same bytes put up again: nginx's ETag is made of the time and size.
        QFile package(server.root() + packageUrl);
        QVERIFY(package.open(QIODevice::ReadWrite));
        // An hour ahead, so the time differs even if the package was made within the same second.
        QVERIFY(package.setFileTime(QDateTime::currentDateTimeUtc().addSecs(3600),
                                    QFileDevice::FileModificationTime));
    }
    const Run second = runUpdater(sandbox, server);
    QCOMPARE(second.exitCode, int(Outcome::Staged));
    const QStringList lines = second.lines();
    // Both rows must ask for the rest; whether nginx grants it is what tells them apart on the
    // next line.
    QVERIFY2(lines.contains("resume from " + QString::number(kept)), second.log);
    QCOMPARE(lines.contains("resume refused 200"), republished);
    // nginx logs the killed request too; the last one for the package is the second run's.
    QStringList packageRequests;
    for (const QString &line : server.requests())
        if (line.endsWith(' ' + packageUrl))
            packageRequests << line;
    QVERIFY(!packageRequests.isEmpty());
    QCOMPARE(packageRequests.last(), (republished ? "200 " : "206 ") + packageUrl);

    // The whole content is compared, so a wrong join between the kept part and the rest would
    // show.
    QCOMPARE(readFile(sandbox.stagingDir() + "/12/data/big.bin"), big);
    QVERIFY(!QFile::exists(partial) && !QFile::exists(partial + ".resume"));
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("12"));
    QCOMPARE(stateValue(sandbox, "download").toBool(), true);
}

QTEST_GUILESS_MAIN(TestCheckRoads)
#include "tst_checkroads.moc"
