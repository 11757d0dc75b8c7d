// The decisions of the check sequence, run in-process against nginx: what
// follows the manifest, when the release counts as newer, and which listed
// files the walk finds to differ.
#include "tovrinupdater.h"
#include "updaterprobe.h"

#include "nginxserver.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QtTest>

using namespace testsupport;

namespace {

// The executables in this directory are named after the version they carry, so install() finds a
// fixture by its version text alone.
const QString versionedDir = QStringLiteral(ZEV_VERSIONED_DIR);

// The digest is lower-case hex. The row with an upper-case listed digest relies on that to differ
// in case and nothing else.
QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// What lies in the wallet directory under the examined name: nothing, these
// bytes, or a file whose version resource says "version:<text>".
bool install(const QString &path, const QString &what)
{
    // An empty name is a success that writes nothing, so a row can ask for a missing file without
    // its test branching.
    if (what.isEmpty())
        return true;
    if (what.startsWith("version:"))
        return QFile::copy(versionedDir + '/' + what.mid(8) + ".exe", path);
    return writeFile(path, what.toUtf8());
}

} // namespace

class TestCheckSequence : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void afterManifest_data();
    void afterManifest();
    void releaseComparison_data();
    void releaseComparison();
    void pendingWalk_data();
    void pendingWalk();
    void walkOfManyFiles();

private:
    // Runs a check in-process until it ends; the requests show in the log.
    bool run(TovrinUpdater &updater, bool fromManifest)
    {
        // The spy is connected before the request starts, because a check that ends at once would
        // otherwise emit its signal unseen.
        QSignalSpy finished(&updater, &TovrinUpdater::sysFinished);
        fromManifest ? updater.requestManifest() : updater.requestFileIndex();
        // A signal already recorded must not be waited for, since wait() looks for a further one.
        // False means that 30 seconds passed without an end.
        return !finished.isEmpty() || finished.wait(30000);
    }

    // Set once before the first test. Rows that install a versioned executable skip when it is
    // false, while rows on plain bytes still run.
    bool versionsReadable = false;

    // One temporary tree per test row, removed when the row ends. The tests declare it before the
    // updater, so it is destroyed after the updater that works in it.
    struct Wallet
    {
        QTemporaryDir dir;
        QString wallet() const { return dir.path() + "/wallet"; }
        QString staging() const { return dir.path() + "/staging"; }
        // Assigns through the references the probe hands out, so it has to run before a check or
        // walk starts. The wallet directory is created here, the staging directory is left absent.
        void aim(UpdaterProbe &probe) const
        {
            QDir().mkpath(wallet());
            probe.walletDir() = wallet();
            probe.stagingDir() = staging();
        }
    };
};

void TestCheckSequence::initTestCase()
{
    // A single fixture with a known version stands for the whole reader: if this one cannot be
    // read, the versioned rows would test the digest fallback instead.
    versionsReadable = TovrinUpdater::fileVersion(versionedDir + "/1.0.9.0.exe") == "1.0.9.0";
}

void TestCheckSequence::afterManifest_data()
{
    QTest::addColumn<QString>("installed"); // the installed updater
    QTest::addColumn<QString>("serverVersion");
    QTest::addColumn<QString>("serverMd5");
    QTest::addColumn<bool>("package"); // false: the file index follows
    // The digest of the plain bytes that some rows install. For the versioned rows it is a digest
    // that does not match the installed executable.
    const QString md5 = md5Of("installed updater");
    QTest::newRow("older by a two-digit part") << "version:1.0.9.0"
                                               << "1.0.10.0" << md5 << true;
    QTest::newRow("newer by a two-digit part") << "version:1.0.10.0"
                                               << "1.0.9.0" << md5 << false;
    QTest::newRow("equal") << "version:1.0.6.0"
                           << "1.0.6.0" << md5 << false;
    QTest::newRow("missing part counts as 0") << "version:1.0.6"
                                              << "1.0.6.0" << md5 << false;
    QTest::newRow("version decides, not the digest") << "version:1.0.10.0"
                                                     << "1.0.10.0" << md5Of("x") << false;
    QTest::newRow("no version, same digest") << "installed updater"
                                             << "9.9.9.9" << md5 << false;
    QTest::newRow("no version, other digest") << "installed updater"
                                              << "1.0.0.0" << md5Of("x") << true;
    QTest::newRow("no installed updater") << ""
                                          << "1.0.0.0" << md5 << true;
}

void TestCheckSequence::afterManifest()
{
    QFETCH(QString, installed);
    QFETCH(QString, serverVersion);
    QFETCH(QString, serverMd5);
    QFETCH(bool, package);
    if (installed.startsWith("version:") && !versionsReadable)
        QSKIP("the PE version reader does not read the versioned fixtures");
    NginxServer server;
    QVERIFY(server.start());
    // The three values go in through one arg() call, which does not scan inserted text again, so a
    // percent sign in the address cannot be taken for a place marker.
    const QString manifest =
        QString(R"({"update_version":"%1","update_url":"%2","update_system_name":"ZEVUpdate.exe",)"
                R"("update_system_md5":"%3","update_index_file":"index/file_index.json"})")
            .arg(serverVersion, server.url("/u/"), serverMd5);
    QVERIFY(writeFile(server.root() + "/u/config.json", manifest.toUtf8()));
    Wallet wallet;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    wallet.aim(probe);
    QVERIFY(install(wallet.wallet() + "/ZEVUpdate.exe", installed));
    // The variable holds for the whole process, so each row sets it anew for the server it has
    // just started.
    qputenv("ZEV_UPDATE_BASE_URL", server.url("/u/").toUtf8());
    QVERIFY(run(updater, true));
    // The package's name is built from the listed name and digest, as in ZEVUpdate.exe.<md5>.zip.
    // The index path is the manifest's relative one below /u/.
    const QString next =
        package ? "/u/ZEVUpdate.exe." + serverMd5 + ".zip" : "/u/index/file_index.json";
    // Neither follow-up exists on the server, so the second request gets a 404. The path in that
    // log line shows which way the updater went.
    QCOMPARE(server.requests(2), (QStringList{"200 /u/config.json", "404 " + next}));
}

void TestCheckSequence::releaseComparison_data()
{
    QTest::addColumn<QString>("stateVersion"); // empty: no state file
    QTest::addColumn<QString>("serverRelease");
    QTest::addColumn<bool>("newer");
    QTest::newRow("no state file") << ""
                                   << "1" << true;
    QTest::newRow("equal") << "7"
                           << "7" << false;
    QTest::newRow("older on the server") << "8"
                                         << "7" << false;
    QTest::newRow("newer") << "7"
                           << "8" << true;
    // As text "10" would sort before "9" and the release would be missed.
    QTest::newRow("numeric, not text") << "9"
                                       << "10" << true;
    // Both values exceed the signed 32-bit range, and 4294967295 is the largest unsigned one, so a
    // signed parse would fail here.
    QTest::newRow("largest 32-bit release") << "4294967294"
                                            << "4294967295" << true;
    // 4294967296 is 2^32 and no longer fits. It counts as 0, which is not newer than the local 0.
    QTest::newRow("beyond 32 bits counts as 0") << "0"
                                                << "4294967296" << false;
    // Without a state file the local side counts as 0 too, so 0 against 0 is not newer.
    QTest::newRow("not a number counts as 0") << ""
                                              << "12a" << false;
    QTest::newRow("local not a number counts as 0") << "abc"
                                                    << "1" << true;
}

// Started in run mode "update": straight to the file index.
void TestCheckSequence::releaseComparison()
{
    QFETCH(QString, stateVersion);
    QFETCH(QString, serverRelease);
    QFETCH(bool, newer);
    NginxServer server;
    QVERIFY(server.start());
    // The listed a.dll is never installed, so a newer release has a file to ask for and the
    // comparison shows in the number of requests.
    const QString index =
        QString(R"({"version":"%1","update_url":"%2",)"
                R"("file_list":[{"file_name":"a.dll","version":"","hash":"%3"}]})")
            .arg(serverRelease, server.url("/files/"), md5Of("new a"));
    QVERIFY(writeFile(server.root() + "/u/file_index.json", index.toUtf8()));
    Wallet wallet;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    wallet.aim(probe);
    if (!stateVersion.isEmpty())
        QVERIFY(
            writeFile(wallet.wallet() + "/version.ini", "version=" + stateVersion.toUtf8() + "\n"));
    qputenv("ZEV_UPDATE_BASE_URL", server.url("/u/").toUtf8());
    // This is also a check: QtTest fails the row if the announced message does not appear.
    if (!newer)
        QTest::ignoreMessage(QtDebugMsg, "version is latest");
    QVERIFY(run(updater, false));
    // The index is the first request. A second one, for the listed file, may follow only if the
    // release is newer.
    QCOMPARE(server.requests(newer ? 2 : 1).size(), newer ? 2 : 1);
}

void TestCheckSequence::pendingWalk_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("listedVersion");
    QTest::addColumn<QString>("listedHash");
    QTest::addColumn<bool>("pending");
    const QString same = md5Of("same");
    QTest::newRow("missing") << ""
                             << "" << same << true;
    QTest::newRow("same digest") << "same"
                                 << "" << same << false;
    QTest::newRow("other digest") << "other"
                                  << "" << same << true;
    // Digests compare case-sensitively, so equal contents still count as differing when the index
    // lists the digest in upper case.
    QTest::newRow("upper-case listed digest") << "same"
                                              << "" << same.toUpper() << true;
    QTest::newRow("no version resource, listed version ignored") << "same"
                                                                 << "9.9.9.9" << same << false;
    QTest::newRow("older version") << "version:1.0.9.0"
                                   << "1.0.10.0" << same << true;
    QTest::newRow("newer version installed") << "version:1.0.10.0"
                                             << "1.0.9.0" << same << false;
    // Once the installed file has a version, the listed digest is not consulted: it does not match
    // this executable, yet nothing is pending.
    QTest::newRow("equal version, other contents") << "version:1.0.6.0"
                                                   << "1.0.6.0" << same << false;
    QTest::newRow("missing part counts as 0") << "version:1.0.6"
                                              << "1.0.6.0" << same << false;
    QTest::newRow("listed without version") << "version:1.0.6.0"
                                            << "" << same << false;
}

// The plan names the differing entry once; current entries are passed over.
void TestCheckSequence::pendingWalk()
{
    QFETCH(QString, installed);
    QFETCH(QString, listedVersion);
    QFETCH(QString, listedHash);
    QFETCH(bool, pending);
    if (installed.startsWith("version:") && !versionsReadable)
        QSKIP("the PE version reader does not read the versioned fixtures");
    Wallet wallet;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    wallet.aim(probe);
    QVERIFY(writeFile(wallet.wallet() + "/current.dll", "current"));
    // The copy of a versioned fixture needs this directory to be there already.
    QDir().mkpath(wallet.wallet() + "/sub");
    QVERIFY(install(wallet.wallet() + "/sub/examined.dll", installed));
    const UpdateFileEntry examined{"sub/examined.dll", listedVersion, listedHash};
    // The same current entry stands before and after the examined one, so the walk has to pass
    // over a match and carry on in both places.
    probe.fileIndex().fileList = {
        {"current.dll", "", md5Of("current")}, examined, {"current.dll", "", md5Of("current")}};
    // No request is made here: the facts are read from the disk and the plan is computed from them
    // and the index.
    const DownloadPlan plan = planDownloads(probe.fileIndex(), probe.localFacts());
    QCOMPARE(plan.pendingFiles(probe.fileIndex()),
             pending ? UpdateFileList{examined} : UpdateFileList{});
}

// The installed files are read on several threads: each entry still gets its
// own facts, and the plan lists exactly the differing ones, in the index's
// order.
void TestCheckSequence::walkOfManyFiles()
{
    Wallet wallet;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    wallet.aim(probe);
    UpdateFileList listed;
    UpdateFileList differing;
    // Of the 600 entries 120 are missing, 120 are changed and 360 are current, interleaved so that
    // neighbours have different outcomes.
    for (int i = 0; i < 600; ++i) {
        const QString name = QStringLiteral("dir%1/file%2.dat").arg(i % 7).arg(i);
        // The contents differ from entry to entry: 12 gives "12" 13 times. Facts stored under the
        // wrong entry would therefore show as a wrong digest.
        const QByteArray contents = QByteArray::number(i).repeated(1 + i % 50);
        const UpdateFileEntry entry{name, "", md5Of(contents)};
        listed.append(entry);
        if (i % 5 == 3) {
            differing.append(entry); // missing
        } else if (i % 5 == 4) {
            QVERIFY(writeFile(wallet.wallet() + '/' + name, contents + "changed"));
            differing.append(entry);
        } else {
            QVERIFY(writeFile(wallet.wallet() + '/' + name, contents));
        }
    }
    probe.fileIndex().fileList = listed;
    const QVector<LocalFacts> facts = probe.localFacts();
    // Facts are matched to entries by position, so there has to be one for each entry before the
    // plan is made.
    QCOMPARE(facts.size(), listed.size());
    // List equality covers the order too, so facts arriving in the order the threads finish would
    // fail here.
    QCOMPARE(planDownloads(probe.fileIndex(), facts).pendingFiles(probe.fileIndex()), differing);
}

// Runs the tests under a QCoreApplication, whose event loop the spy's wait() needs, without asking
// for a display.
QTEST_GUILESS_MAIN(TestCheckSequence)
#include "tst_checksequence.moc"
