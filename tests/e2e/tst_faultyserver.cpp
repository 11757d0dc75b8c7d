// The real updater against a server that misbehaves: each fault ends the run
// or has the package fetched again, nothing is written outside the staging
// directory, the state file and the update list stay as they were unless the
// whole release was staged, and the next run against a sound server stages
// the release. The server content is what zev-publish makes of a release.
#include "faultyserver.h"
#include "outcome.h"
#include "statefile.h"
#include "testsupport.h"
#include "updatelist.h"

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QtTest>

#include <functional>

using namespace testsupport;

Q_DECLARE_METATYPE(testsupport::FaultyResponse)

namespace {

const QString basePath = QStringLiteral("/download/update/");
const QString installedRelease = QStringLiteral("3");
const QString publishedRelease = QStringLiteral("4");

// The release, by path; every file differs from the installed one.
const QMap<QString, QByteArray> &releaseFiles()
{
    static const QMap<QString, QByteArray> files = {
        {QStringLiteral("ZEVCOINWallet.exe"), QByteArray("wallet, new build\n").repeated(50)},
        {QStringLiteral("data/新.txt"), QStringLiteral("新的").toUtf8()},
        {QStringLiteral("lib/core.dll"), QByteArray("core library, new\n").repeated(4000)},
    };
    return files;
}

// The package the faults are played on: the last one fetched.
const QString faultyFile = QStringLiteral("lib/core.dll");

QString packagePath(const QString &fileName)
{
    return basePath + fileName + QLatin1Char('.') + md5Hex(releaseFiles().value(fileName)) +
           QStringLiteral(".zip");
}

QByteArray zipOf(const QString &member, const QByteArray &contents)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/p.zip");
    QuaZip zip(path);
    zip.setUtf8Enabled(true);
    if (!zip.open(QuaZip::mdCreate))
        return QByteArray();
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(member)))
        return QByteArray();
    file.write(contents);
    file.close();
    zip.close();
    return readFile(path);
}

// Every entry below `root`: files by digest, directories as "dir".
QMap<QString, QString> tree(const QString &root)
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.insert(path.mid(root.size() + 1),
                       it.fileInfo().isDir() ? QStringLiteral("dir") : md5Hex(readFile(path)));
    }
    return entries;
}

// Entries added, changed or removed, by relative path.
QStringList changes(const QMap<QString, QString> &before, const QMap<QString, QString> &after)
{
    QStringList changed;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (before.value(it.key()) != it.value())
            changed << it.key();
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            changed << it.key();
    }
    return changed;
}

} // namespace

class TestFaultyServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void faults_data();
    void faults();
    void fetchedAgainListedOnce();
    void repliesOutOfOrder();
    void resume_data();
    void resume();

private:
    struct Run
    {
        int exitCode = -1;
        QByteArray log;
        QStringList requests;
        QStringList ranges;
        QStringList outsideStaging; // changed entries outside the staging directory
    };
    enum class Ending { Itself, KilledWhenStalled };
    // KilledWhenStalled: killed once the server stalls and `caughtUp` holds
    // (or its wait runs out).
    Run runUpdater(Sandbox &sandbox, int timeoutMs, const QString &base = basePath,
                   Ending ending = Ending::Itself,
                   const std::function<bool()> &caughtUp = std::function<bool()>());
    void verifyStaged(const Sandbox &sandbox);
    // Serves the large release below `largeBase`, every file with `etag`
    // and, when `ranges`, answering range requests.
    void serveLarge(const QByteArray &etag, bool ranges);

    // One server for all rows: the published documents carry its address.
    FaultyServer server;
    QTemporaryDir published;
    QString publishedTree;
    QString largeTree;
    qint64 largeTreeBytes = 0;
    QString manyRelease;
    QString manyTree;
};

namespace {

// A release with one 64 MiB package between two small ones, published at
// its own base so its staging paths differ from the small release's.
const QString largeBase = QStringLiteral("/large/update/");
const QString largeFile = QStringLiteral("big.bin");
constexpr qint64 largeBytes = 64 << 20;

// A release of many small files in subdirectories, at a base of its own.
const QString manyBase = QStringLiteral("/many/update/");
constexpr int manyFiles = 24;

QString manyName(int i)
{
    return QStringLiteral("d%1/s%2/f%3.dll").arg(i % 3).arg(i % 2).arg(i, 2, 10, QLatin1Char('0'));
}

// The decoded path of a file's package below the many release's base.
QString manyPackagePath(const QString &tree, const QString &name)
{
    QDirIterator it(tree + QLatin1Char('/') + QFileInfo(name).path(),
                    {QFileInfo(name).fileName() + QStringLiteral(".*.zip")}, QDir::Files);
    return it.hasNext() ? manyBase + it.next().mid(tree.size() + 1) : QString();
}

// The paths of a log's requests, in the order written.
QStringList requestedPaths(const QByteArray &log)
{
    QStringList paths;
    for (const QByteArray &line : log.split('\n')) {
        if (line.startsWith("fileRequest()  \""))
            paths << QString::fromUtf8(line.mid(16, line.size() - 17));
    }
    return paths;
}

// The file names of a log's digest checks, in the order written.
QStringList checkedNames(const QByteArray &log)
{
    QStringList names;
    for (const QByteArray &line : log.split('\n')) {
        if (line.startsWith("filename \""))
            names << QString::fromUtf8(line.mid(10, line.size() - 11));
    }
    return names;
}

QString largePackagePath(const QString &tree)
{
    QDirIterator it(tree, {QStringLiteral("big.bin.*.zip")}, QDir::Files,
                    QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

} // namespace

void TestFaultyServer::initTestCase()
{
    QVERIFY(published.isValid());
    QVERIFY(server.start());
    const QString release = published.path() + QStringLiteral("/release");
    publishedTree = published.path() + QStringLiteral("/srv");
    for (auto it = releaseFiles().cbegin(); it != releaseFiles().cend(); ++it)
        QVERIFY(writeFile(release + QLatin1Char('/') + it.key(), it.value()));

    // The installed updater carries no version resource in this build, so the
    // manifest names it by its digest; its package is never fetched.
    const QString updaterMd5 = md5Hex(readFile(programDir() + QStringLiteral("/ZEVUpdate.exe")));
    const auto publish = [&](const QString &base, const QString &from, const QString &to) {
        return runPublisher(
            {QStringLiteral("--release"), publishedRelease, QStringLiteral("--base-url"),
             server.url(base), QStringLiteral("--updater-version"), QStringLiteral("1.0.6.0"),
             QStringLiteral("--updater-md5"), updaterMd5, QStringLiteral("--force"), from, to});
    };
    QVERIFY(publish(basePath, release, publishedTree));

    // Incompressible, so the package is as large as the file.
    const QString largeRelease = published.path() + QStringLiteral("/large-release");
    QVERIFY(writeFile(largeRelease + QStringLiteral("/a.txt"), "small file before\n"));
    QVERIFY(writeFile(largeRelease + QStringLiteral("/c.txt"), "small file after\n"));
    QFile big(largeRelease + QLatin1Char('/') + largeFile);
    QVERIFY(big.open(QIODevice::WriteOnly));
    QRandomGenerator random(15);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < largeBytes; written += piece.size()) {
        random.fillRange(reinterpret_cast<quint32 *>(piece.data()), piece.size() / 4);
        QVERIFY(big.write(piece) == piece.size());
    }
    big.close();
    largeTree = published.path() + QStringLiteral("/large-srv");
    QVERIFY(publish(largeBase, largeRelease, largeTree));
    QDirIterator it(largeTree, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        largeTreeBytes += it.fileInfo().size();
    }
    QVERIFY(largeTreeBytes > largeBytes);

    manyRelease = published.path() + QStringLiteral("/many-release");
    for (int i = 0; i < manyFiles; ++i)
        QVERIFY(writeFile(manyRelease + QLatin1Char('/') + manyName(i),
                          QByteArray("many, file ") + QByteArray::number(i) + '\n'));
    manyTree = published.path() + QStringLiteral("/many-srv");
    QVERIFY(publish(manyBase, manyRelease, manyTree));
}

void TestFaultyServer::serveLarge(const QByteArray &etag, bool ranges)
{
    server.clear();
    QDirIterator it(largeTree, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        FaultyResponse response = FaultyResponse::file(path);
        response.etag = etag;
        response.ranges = ranges;
        server.serve(largeBase + path.mid(largeTree.size() + 1), response);
    }
}

void TestFaultyServer::faults_data()
{
    QTest::addColumn<QString>("path"); // the request that misbehaves
    QTest::addColumn<FaultyResponse>("response");
    QTest::addColumn<int>("attempts"); // times the updater asks for it
    QTest::addColumn<bool>("staged");  // the run stages the whole release anyway
    QTest::addColumn<int>("outcome");  // of the run against the faulty server

    const QString package = packagePath(faultyFile);
    const QByteArray contents = releaseFiles().value(faultyFile);
    const QByteArray good = zipOf(QStringLiteral("core.dll"), contents);
    const QString manifest = basePath + QStringLiteral("config.json");
    const QString fileIndex = basePath + QStringLiteral("file_index.json");
    QVERIFY(!good.isEmpty());

    // Transport and status faults end the run at once.
    QTest::newRow("package closed mid-body")
        << package << FaultyResponse::closeAfter(good, good.size() / 2) << 1 << false
        << int(Outcome::ServerFailure);
    QTest::newRow("package 404") << package << FaultyResponse::error(404) << 1 << false
                                 << int(Outcome::ServerFailure);
    QTest::newRow("package 500") << package << FaultyResponse::error(500) << 1 << false
                                 << int(Outcome::ServerFailure);
    QTest::newRow("manifest 404") << manifest << FaultyResponse::error(404) << 1 << false
                                  << int(Outcome::ServerFailure);
    QTest::newRow("file index closed mid-body")
        << fileIndex << FaultyResponse::closeAfter("{\"version\": \"4\"", 8) << 1 << false
        << int(Outcome::ServerFailure);
    QTest::newRow("file index 500")
        << fileIndex << FaultyResponse::error(500) << 1 << false << int(Outcome::ServerFailure);
    // A redirect is not followed: its body is taken for the document or package.
    QTest::newRow("manifest 301") << manifest << FaultyResponse::redirect("/elsewhere/config.json")
                                  << 1 << false << int(Outcome::DocumentRefused);
    // Bodies that arrive whole but are not the package fail the digest check:
    // fetched again, and the sixth failure ends the run.
    QTest::newRow("package 301") << package << FaultyResponse::redirect("/elsewhere/core.dll.zip")
                                 << 6 << false << int(Outcome::PackageRefused);
    QTest::newRow("file not matching its digest")
        << package << FaultyResponse::ok(zipOf(QStringLiteral("core.dll"), "tampered")) << 6
        << false << int(Outcome::PackageRefused);
    QTest::newRow("damaged zip") << package
                                 << FaultyResponse::ok(good.left(good.size() - 30) +
                                                       QByteArray(30, 'x'))
                                 << 6 << false << int(Outcome::PackageRefused);
    QTest::newRow("zip without the member")
        << package << FaultyResponse::ok(zipOf(QStringLiteral("other.dll"), contents)) << 6 << false
        << int(Outcome::PackageRefused);
    QTest::newRow("member with dot-dot")
        << package
        << FaultyResponse::ok(zipOf(QStringLiteral("../../../../wallet/core.dll"), contents)) << 6
        << false << int(Outcome::PackageRefused);
    QTest::newRow("endless body, capped") << package << FaultyResponse::endless(8 << 20) << 6
                                          << false << int(Outcome::PackageRefused);
    // The announced length wins over extra bytes; a body without a length ends with the connection.
    QTest::newRow("body longer than announced")
        << package << FaultyResponse::longerThanLength(good, "trailing junk") << 1 << true
        << int(Outcome::Staged);
    QTest::newRow("body without a length")
        << package << FaultyResponse::withoutLength(good) << 1 << true << int(Outcome::Staged);
    // Aborted by the updater once no bytes came for its stall limit.
    QTest::newRow("package stalled mid-body")
        << package << FaultyResponse::stallAfter(good, good.size() / 2) << 1 << false
        << int(Outcome::ServerFailure);
    // One byte every 200 ms keeps the stall limit away; the rate floor ends it.
    QTest::newRow("package trickling mid-body")
        << package << FaultyResponse::trickleAfter(good, good.size() / 2) << 1 << false
        << int(Outcome::ServerFailure);
}

TestFaultyServer::Run TestFaultyServer::runUpdater(Sandbox &sandbox, int timeoutMs,
                                                   const QString &base, Ending ending,
                                                   const std::function<bool()> &caughtUp)
{
    const QString staging = QDir(sandbox.path()).relativeFilePath(sandbox.stagingDir());
    const QString guardFile = QStringLiteral("run/ZEVUp 1.0.6.0");
    const QMap<QString, QString> before = tree(sandbox.path());
    const int requestsBefore = server.requests().size();

    QProcessEnvironment env = sandbox.environment();
    env.insert(QStringLiteral("ZEV_UPDATE_BASE_URL"), server.url(base));
    // A stalled transfer is given up after 2 s instead of 120 s, one below
    // the rate floor after 3 s.
    env.insert(QStringLiteral("ZEV_TEST_WAITS"), QStringLiteral("stallLimitMs=2000,slowWindowMs=3000"));
    QProcess updater;
    updater.setProcessEnvironment(env);
    updater.setProcessChannelMode(QProcess::MergedChannels);
    const int stalledBefore = server.stalled();
    // No run mode: the check alone, without a start of the install tool.
    updater.start(sandbox.walletDir() + QStringLiteral("/ZEVUpdate.exe"), QStringList());
    Run run;
    if (ending == Ending::KilledWhenStalled) {
        // As a machine that sleeps or loses power mid-download.
        waitFor([&] { return server.stalled() > stalledBefore; }, timeoutMs);
        // What the server sent may still sit in the socket buffers (several
        // MiB on loopback); a power loss would drop it, but it says nothing
        // about resuming, and racing it makes the byte count a matter of luck.
        if (caughtUp)
            waitFor(caughtUp, 10000);
        updater.kill();
        updater.waitForFinished();
    } else if (!updater.waitForFinished(timeoutMs)) {
        updater.kill();
        updater.waitForFinished();
    } else if (updater.exitStatus() == QProcess::NormalExit) {
        run.exitCode = updater.exitCode();
    }
    run.log = updater.readAll();
    run.requests = server.requests().mid(requestsBefore);
    run.ranges = server.ranges().mid(requestsBefore);
    for (const QString &changed : changes(before, tree(sandbox.path()))) {
        // The staging directory and the directories above it are the updater's
        // to make, and so is its log; the lock file stands in for the named
        // mutex of Windows.
        if (changed == staging || changed.startsWith(staging + QLatin1Char('/')) ||
            staging.startsWith(changed + QLatin1Char('/')) || changed == guardFile ||
            sandbox.isLogPath(changed))
            continue;
        run.outsideStaging << changed;
    }
    return run;
}

// The whole release lies in the staging directory and the update list and
// state file name it.
void TestFaultyServer::verifyStaged(const Sandbox &sandbox)
{
    UpdateList list;
    QVERIFY(decodeUpdateList(
        readFile(sandbox.stagingDir() + QStringLiteral("/update_file_index.json")), list));
    QCOMPARE(list.version, publishedRelease);
    QStringList listed;
    for (const UpdateFileEntry &entry : qAsConst(list.files))
        listed << entry.fileName;
    QCOMPARE(listed, releaseFiles().keys());
    for (auto it = releaseFiles().cbegin(); it != releaseFiles().cend(); ++it)
        QVERIFY2(readFile(sandbox.stagingDir() + QLatin1Char('/') + publishedRelease +
                          QLatin1Char('/') + it.key()) == it.value(),
                 qPrintable(it.key()));
    const StateFile state(sandbox.walletDir() + QStringLiteral("/version.ini"));
    QCOMPARE(state.version(), publishedRelease);
    QVERIFY(state.downloadFlag());
}

void TestFaultyServer::faults()
{
    QFETCH(QString, path);
    QFETCH(FaultyResponse, response);
    QFETCH(int, attempts);
    QFETCH(bool, staged);
    QFETCH(int, outcome);

    const bool stalls = response.fault == FaultyResponse::Fault::StallAfter ||
                        response.fault == FaultyResponse::Fault::TrickleAfter;

    Sandbox sandbox;
    QVERIFY(sandbox.installProgram(QStringLiteral("ZEVUpdate.exe")));
    for (auto it = releaseFiles().cbegin(); it != releaseFiles().cend(); ++it)
        QVERIFY(writeFile(sandbox.walletDir() + QLatin1Char('/') + it.key(), "installed, old"));
    StateFile(sandbox.walletDir() + QStringLiteral("/version.ini")).setVersion(installedRelease);
    const QByteArray stateBefore = readFile(sandbox.walletDir() + QStringLiteral("/version.ini"));

    server.clear();
    server.serveDirectory(basePath, publishedTree);
    server.serve(path, response);

    const Run faulty = runUpdater(sandbox, stalls ? 300000 : 60000);
    QVERIFY2(faulty.exitCode == outcome, faulty.log.right(2000).constData());
    if (stalls)
        QVERIFY2(faulty.log.contains(response.fault == FaultyResponse::Fault::StallAfter
                                         ? "transfer stalled: nothing arrived for"
                                         : "transfer too slow:"),
                 faulty.log.right(2000).constData());
    // Counted in the updater's own log: Qt sends a GET a second time on the
    // wire after a body without a length has ended with the close.
    QVERIFY2(faulty.log.count("fileRequest()  \"" + path.toUtf8() + "\"\n") == attempts,
             faulty.log.right(900).constData());
    // Nothing is asked for after the fault: it is the last request the log
    // names, and the server saw no request that the log does not name (the
    // transfers of later files, asked for ahead, are logged as they are
    // handed on in the file index's order).
    const QStringList logged = requestedPaths(faulty.log);
    QVERIFY(!logged.isEmpty());
    QCOMPARE(logged.last(), path);
    for (const QString &request : faulty.requests)
        QVERIFY2(logged.contains(request), qPrintable(request));
    if (staged) {
        verifyStaged(sandbox);
        QCOMPARE(faulty.outsideStaging, QStringList{QStringLiteral("wallet/version.ini")});
        return;
    }
    QVERIFY2(faulty.outsideStaging.isEmpty(),
             qPrintable(faulty.outsideStaging.join(QLatin1Char(' '))));
    QCOMPARE(readFile(sandbox.walletDir() + QStringLiteral("/version.ini")), stateBefore);
    QVERIFY(!QFileInfo::exists(sandbox.stagingDir() + QStringLiteral("/update_file_index.json")));

    // The same machine against a sound server: the whole release is staged.
    server.clear();
    server.serveDirectory(basePath, publishedTree);
    const Run next = runUpdater(sandbox, 60000);
    QVERIFY2(next.exitCode == int(Outcome::Staged), next.log.right(2000).constData());
    verifyStaged(sandbox);
    QCOMPARE(next.outsideStaging, QStringList{QStringLiteral("wallet/version.ini")});
}

// A package that failed its digest check once and arrived intact the second
// time is named once in the update list.
void TestFaultyServer::fetchedAgainListedOnce()
{
    Sandbox sandbox;
    QVERIFY(sandbox.installProgram(QStringLiteral("ZEVUpdate.exe")));
    for (auto it = releaseFiles().cbegin(); it != releaseFiles().cend(); ++it)
        QVERIFY(writeFile(sandbox.walletDir() + QLatin1Char('/') + it.key(), "installed, old"));
    StateFile(sandbox.walletDir() + QStringLiteral("/version.ini")).setVersion(installedRelease);
    const QString package = packagePath(QStringLiteral("data/新.txt"));

    server.clear();
    server.serveDirectory(basePath, publishedTree);
    server.serveOnce(package, FaultyResponse::ok(zipOf(QStringLiteral("新.txt"), "tampered")));
    const Run run = runUpdater(sandbox, 60000);
    QVERIFY2(run.exitCode == int(Outcome::Staged), run.log.right(2000).constData());
    QCOMPARE(run.requests.count(package), 2);
    verifyStaged(sandbox);
}

// Replies that finish in another order than they were asked for: the run
// hands them on in the file index's order, so the update list, the digest
// checks in the log and the staged files are those of one transfer at a
// time; entries already installed or staged are passed over as always.
void TestFaultyServer::repliesOutOfOrder()
{
    Sandbox sandbox;
    QVERIFY(sandbox.installProgram(QStringLiteral("ZEVUpdate.exe")));
    StateFile(sandbox.walletDir() + QStringLiteral("/version.ini")).setVersion(installedRelease);
    QSet<QString> installed;
    QSet<QString> stagedEarlier;
    for (int i = 0; i < manyFiles; ++i) {
        const QString name = manyName(i);
        const QByteArray contents = readFile(manyRelease + QLatin1Char('/') + name);
        if (i % 7 == 3) { // installed as released
            QVERIFY(writeFile(sandbox.walletDir() + QLatin1Char('/') + name, contents));
            installed << name;
        } else if (i % 5 == 4) { // left staged by an earlier run
            QVERIFY(writeFile(sandbox.stagingDir() + QLatin1Char('/') + publishedRelease +
                                  QLatin1Char('/') + name,
                              contents));
            stagedEarlier << name;
        }
    }
    // In the file index's order.
    QStringList differing;
    QStringList fetched;
    const QJsonArray fileList =
        QJsonDocument::fromJson(readFile(manyTree + QStringLiteral("/file_index.json")))
            .object()
            .value(QStringLiteral("file_list"))
            .toArray();
    QCOMPARE(fileList.size(), manyFiles);
    for (const QJsonValue &entry : fileList) {
        const QString name = entry.toObject().value(QStringLiteral("file_name")).toString();
        if (installed.contains(name))
            continue;
        differing << name;
        if (!stagedEarlier.contains(name))
            fetched << name;
    }

    server.clear();
    server.serveDirectory(manyBase, manyTree);
    // The first package fetched waits for the third, the sixth for the
    // seventh: a run that asked for one at a time would stall.
    const auto hold = [&](int held, int until) {
        const QString path = manyPackagePath(manyTree, fetched.at(held));
        FaultyResponse response = FaultyResponse::file(manyTree + path.mid(manyBase.size() - 1));
        response.heldUntilServed = manyPackagePath(manyTree, fetched.at(until));
        server.serve(path, response);
    };
    QVERIFY(fetched.size() > 6);
    hold(0, 2);
    hold(5, 6);
    const Run run = runUpdater(sandbox, 60000, manyBase);
    QVERIFY2(run.exitCode == int(Outcome::Staged), run.log.right(3000).constData());
    UpdateList list;
    QVERIFY(decodeUpdateList(
        readFile(sandbox.stagingDir() + QStringLiteral("/update_file_index.json")), list));
    QStringList listed;
    for (const UpdateFileEntry &entry : qAsConst(list.files))
        listed << entry.fileName;
    QCOMPARE(listed, differing);
    QCOMPARE(checkedNames(run.log), fetched);
    for (const QString &name : qAsConst(differing))
        QVERIFY2(readFile(sandbox.stagingDir() + QLatin1Char('/') + publishedRelease +
                          QLatin1Char('/') + name) ==
                     readFile(manyRelease + QLatin1Char('/') + name),
                 qPrintable(name));
    QCOMPARE(run.outsideStaging, QStringList{QStringLiteral("wallet/version.ini")});
}

void TestFaultyServer::resume_data()
{
    QTest::addColumn<QString>("cut");     // how the first run loses the package
    QTest::addColumn<QByteArray>("etag"); // the validator in the second run
    QTest::addColumn<bool>("ranges");     // the second run's server answers ranges
    QTest::addColumn<bool>("resumed");    // the second run gets the rest only
    QTest::newRow("cut at half") << "close" << QByteArray("\"v1\"") << true << true;
    QTest::newRow("killed mid-package") << "kill" << QByteArray("\"v1\"") << true << true;
    QTest::newRow("stalled") << "stall" << QByteArray("\"v1\"") << true << true;
    QTest::newRow("server without ranges") << "close" << QByteArray("\"v1\"") << false << false;
    QTest::newRow("republished (other validator)")
        << "close" << QByteArray("\"v2\"") << true << false;
    QTest::newRow("no validator") << "close" << QByteArray() << true << false;
}

// A run that loses the large package half-way leaves what it had; the next
// run takes the small file it staged, asks for the rest of the package only
// while the server still has the same one, and stages the whole release.
void TestFaultyServer::resume()
{
    QFETCH(QString, cut);
    QFETCH(QByteArray, etag);
    QFETCH(bool, ranges);
    QFETCH(bool, resumed);

    Sandbox sandbox;
    QVERIFY(sandbox.installProgram(QStringLiteral("ZEVUpdate.exe")));
    StateFile(sandbox.walletDir() + QStringLiteral("/version.ini")).setVersion(installedRelease);
    const QString package = largePackagePath(largeTree);
    QVERIFY(!package.isEmpty());
    const QString packageUrlPath = largeBase + package.mid(largeTree.size() + 1);

    // The first run: the validator it sees is "v1", or none for that row.
    const QByteArray firstEtag = etag.isEmpty() ? QByteArray() : QByteArray("\"v1\"");
    serveLarge(firstEtag, true);
    const qint64 half = QFileInfo(package).size() / 2;
    FaultyResponse faulty = FaultyResponse::file(package);
    faulty.etag = firstEtag;
    faulty.ranges = true;
    faulty.fault =
        cut == "close" ? FaultyResponse::Fault::CloseAfter : FaultyResponse::Fault::StallAfter;
    faulty.faultAt = half;
    server.serve(packageUrlPath, faulty);
    const qint64 bytesBefore = server.bodyBytesSent();
    const QString partial = sandbox.stagingDir() + QLatin1Char('/') + publishedRelease +
                            QLatin1Char('/') + QFileInfo(package).fileName();
    const Run first = runUpdater(sandbox, 60000, largeBase,
                                 cut == "kill" ? Ending::KilledWhenStalled : Ending::Itself,
                                 [&] { return QFileInfo(partial).size() >= half; });
    QVERIFY2(first.requests.contains(packageUrlPath), first.log.right(2000).constData());
    QVERIFY(!QFileInfo::exists(sandbox.stagingDir() + QStringLiteral("/update_file_index.json")));
    QCOMPARE(StateFile(sandbox.walletDir() + QStringLiteral("/version.ini")).version(),
             installedRelease);

    serveLarge(etag, ranges);
    const Run second = runUpdater(sandbox, 120000, largeBase);
    QVERIFY2(second.exitCode == int(Outcome::Staged), second.log.right(2000).constData());
    const QString staged = sandbox.stagingDir() + QLatin1Char('/') + publishedRelease;
    QCOMPARE(QFileInfo(staged + QLatin1Char('/') + largeFile).size(), largeBytes);
    QCOMPARE(readFile(staged + QStringLiteral("/a.txt")), QByteArray("small file before\n"));
    QCOMPARE(readFile(staged + QStringLiteral("/c.txt")), QByteArray("small file after\n"));
    UpdateList list;
    QVERIFY(decodeUpdateList(
        readFile(sandbox.stagingDir() + QStringLiteral("/update_file_index.json")), list));
    QCOMPARE(list.files.size(), 3);
    QVERIFY(StateFile(sandbox.walletDir() + QStringLiteral("/version.ini")).downloadFlag());

    // The small file staged by the first run is taken, not fetched again.
    QVERIFY2(second.log.contains("staged already \"a.txt\""), second.log.constData());
    for (const QString &request : second.requests)
        QVERIFY2(!request.contains(QStringLiteral("/a.txt.")), qPrintable(request));
    const int asked = second.requests.indexOf(packageUrlPath);
    QVERIFY(asked >= 0);
    QCOMPARE(second.requests.count(packageUrlPath), 1);
    // Asked for the rest whenever a validator was seen; sent only while it holds.
    QCOMPARE(second.ranges.at(asked).startsWith(QStringLiteral("bytes=")), !etag.isEmpty());
    QCOMPARE(second.log.contains("resume refused"), !etag.isEmpty() && !resumed);
    const qint64 overBoth = server.bodyBytesSent() - bytesBefore;
    if (resumed)
        QVERIFY2(
            overBoth <= largeTreeBytes * 105 / 100,
            qPrintable(
                QStringLiteral("%1 bytes for a release of %2").arg(overBoth).arg(largeTreeBytes)));
    else
        QVERIFY(overBoth >= largeTreeBytes + half / 2);
}

QTEST_GUILESS_MAIN(TestFaultyServer)
#include "tst_faultyserver.moc"
