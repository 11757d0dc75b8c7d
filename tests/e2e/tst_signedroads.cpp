// Signed releases end to end: zev-publish output served by a real nginx,
// fetched by an updater built with the test keys ("first" and "second"), and
// by the shipped updater built without keys. A keyed updater stages only
// what the vendor signed; every refusal ends the run with one log line and
// nothing recorded.
#include "nginxserver.h"
#include "outcome.h"
#include "releasesignature.h"
#include "testbuildwaits.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

using namespace testsupport;

namespace {

// The slash at both ends matters: the same text is a URL path for server.url() and a directory
// suffix for server.root(), and document names are appended to it directly.
const QString basePath = QStringLiteral("/download/update/");

QString keyPath(const QString &name)
{
    return QStringLiteral(ZEV_TEST_KEYS) + '/' + name + ".key";
}

QByteArray secretKey(const QString &name)
{
    // trimmed() drops the line end of the key file before decoding. The publisher is given the
    // path of the same file, so resign() and publish() sign with one key when they are given one
    // name.
    return QByteArray::fromBase64(readFile(keyPath(name)).trimmed());
}

using Run = ProgramRun;

// One wallet release as zev-publish sees it; the installed updater goes
// along so that the manifest names it and no self-replacement starts.
Tree walletRelease(int release, const QByteArray &updater)
{
    // The number goes into the contents of two files only, so moving from release 11 to 12 changes
    // the wallet and the plugin but not the translations. refused() computes MD5 names from the
    // text "release 11 wallet", so this wording must change there too.
    const QByteArray n = QByteArray::number(release);
    return {{"ZEVUpdate.exe", updater},
            {"ZEVCOINWallet.exe", "release " + n + " wallet"},
            {"plugins/platforms/qwindows.dll", "release " + n + " platform plugin"},
            {"lang/zh_CN.qm", "translations, unchanged"}};
}

} // namespace

// Each case builds its own Sandbox and NginxServer and keeps one order: prepare the wallet, start
// the server, publish, alter something, then run the updater. The server starts before publish()
// because its address is written into the published manifest.
class TestSignedRoads : public QObject
{
    Q_OBJECT

private slots:
    void signedReleaseStaged_data();
    void signedReleaseStaged();
    void refused_data();
    void refused();
    void install_data();
    void install();

private:
    static QString updaterPath(bool keyed)
    {
        // Callers use this path both to install the updater and to fill the release. Passing a
        // different `keyed` to the two would publish an updater unlike the installed one.
        return keyed ? binDir() + "/keyed/ZEVUpdate.exe" : programDir() + "/ZEVUpdate.exe";
    }

    // A sandbox with the updater installed, release 11 in the wallet and
    // `recorded` in the state file.
    static bool prepare(Sandbox &sandbox, bool keyed, const QString &recorded = "11")
    {
        if (!copyExecutable(updaterPath(keyed), sandbox.walletDir() + "/ZEVUpdate.exe"))
            return false;
        // The updater's entry can stay empty because the loop skips that name; writing it would
        // replace the executable just copied with an empty file.
        const Tree installed = walletRelease(11, QByteArray());
        for (auto it = installed.cbegin(); it != installed.cend(); ++it) {
            if (it.key() != "ZEVUpdate.exe" &&
                !writeFile(sandbox.walletDir() + '/' + it.key(), it.value()))
                return false;
        }
        // The QSettings object is a temporary, so it is destroyed at the end of this statement and
        // writes version.ini out before any updater process starts.
        QSettings(sandbox.walletDir() + "/version.ini", QSettings::IniFormat)
            .setValue("version", recorded);
        return true;
    }

    // zev-publish of `files` as `release` into the server's tree; with a key
    // name, signed by it.
    static bool publish(const Sandbox &sandbox, const NginxServer &server, int release,
                        const Tree &files, const QString &key, int expiresDays = 30)
    {
        // Each release gets its own source directory, so files of release 11 cannot slip into
        // release 12, while both are published into the same served directory.
        const QString releaseDir = sandbox.path("release-" + QString::number(release));
        if (!writeTree(releaseDir, files))
            return false;
        QStringList arguments{"--release", QString::number(release), "--base-url",
                              server.url(basePath), "--force"};
        // An empty key leaves out both options, so expiresDays has no effect on an unsigned
        // release.
        if (!key.isEmpty())
            arguments << "--signing-key" << keyPath(key) << "--expires"
                      << QString::number(expiresDays);
        return runPublisher(arguments + QStringList{releaseDir, server.root() + basePath},
                            sandbox.environment());
    }

    static Run runUpdater(const Sandbox &sandbox, const NginxServer &server,
                          const QStringList &arguments = {})
    {
        return runWalletUpdater(sandbox, server.url(basePath), arguments);
    }

    // Rewrites a served document and signs the result with `key`, as a
    // holder of that key could.
    static bool resign(const NginxServer &server, const QString &document, const QString &key,
                       const std::function<void(QJsonObject &)> &change)
    {
        const QString path = server.root() + basePath + document;
        QJsonObject object = QJsonDocument::fromJson(readFile(path)).object();
        change(object);
        // The JSON is laid out anew here, so the signature must cover exactly these bytes and not
        // the ones read above. Signing before the change would make every resigned case fail on
        // its signature instead of on the altered field.
        const QByteArray bytes = QJsonDocument(object).toJson();
        return writeFile(path, bytes) &&
               writeFile(path + ".sig", releasesignature::signatureFile(bytes, secretKey(key)));
    }
};

void TestSignedRoads::signedReleaseStaged_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("keyed");
    QTest::newRow("keyed updater, first key") << "first" << true;
    // Both keys are built in while the vendor moves from one to the other.
    QTest::newRow("keyed updater, second key") << "second" << true;
    // The signature files are served here as well; the case shows that an updater without keys
    // stages the release and does not ask for them.
    QTest::newRow("updater without keys, signed server") << "first" << false;
}

void TestSignedRoads::signedReleaseStaged()
{
    QFETCH(QString, key);
    QFETCH(bool, keyed);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, keyed) && server.start());
    const Tree release = walletRelease(12, readFile(updaterPath(keyed)));
    QVERIFY(publish(sandbox, server, 12, release, key));

    const Run run = runUpdater(sandbox, server);
    QCOMPARE(run.exitCode, int(Outcome::Staged));
    QVERIFY2(!run.logs("refused") && !run.logs("fail"), run.log.right(2000));

    // A keyed updater fetches each signature just before its document; one
    // without keys asks for exactly what it always did.
    QStringList documents;
    for (const QString name : {"config.json", "file_index.json"}) {
        if (keyed)
            documents << "200 " + basePath + name + ".sig";
        documents << "200 " + basePath + name;
    }
    // A keyed run expects four leading requests (two signatures, two documents), one without keys
    // expects two. Only this leading part is compared, so the order of the package requests after
    // it does not matter.
    QCOMPARE(server.requests(documents.size() + 2).mid(0, documents.size()), documents);

    const QString staging = sandbox.stagingDir();
    QCOMPARE(readFile(staging + "/12/ZEVCOINWallet.exe"), release.value("ZEVCOINWallet.exe"));
    QCOMPARE(readFile(staging + "/12/plugins/platforms/qwindows.dll"),
             release.value("plugins/platforms/qwindows.dll"));
    // This file has the same bytes in releases 11 and 12, so it must not be staged.
    QVERIFY(!QFile::exists(staging + "/12/lang/zh_CN.qm"));
    QVERIFY(QFile::exists(staging + "/update_file_index.json"));
    // The recorded version moves to 12 at staging, before anything is installed; the `download`
    // flag is what marks the staged release as still waiting.
    QCOMPARE(stateValue(sandbox, "version").toString(), QStringLiteral("12"));
    QCOMPARE(stateValue(sandbox, "download").toBool(), true);
    // The signed index stays where the install tool reads it again.
    const QString served = server.root() + basePath + "file_index.json";
    QCOMPARE(readFile(staging + "/file_index.json"), readFile(served));
    QCOMPARE(QFile::exists(staging + "/file_index.json.sig"), keyed);
    if (keyed)
        QCOMPARE(readFile(staging + "/file_index.json.sig"), readFile(served + ".sig"));
}

void TestSignedRoads::refused_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("logLine"); // the one line that says why
    QTest::addColumn<int>("outcome");

    QTest::newRow("manifest changed by one byte")
        << "manifest byte"
        << R"(signature refused "config.json" "not signed by a built-in key")"
        << int(Outcome::DocumentRefused);
    // The manifest is untouched and passes, so the refusal must name the second document.
    QTest::newRow("file index changed by one byte")
        << "index byte"
        << R"(signature refused "file_index.json" "not signed by a built-in key")"
        << int(Outcome::DocumentRefused);
    // Both documents carry the wrong signature, but the manifest is fetched first, so it is the
    // one named.
    QTest::newRow("signed by another key")
        << "stranger"
        << R"(signature refused "config.json" "not signed by a built-in key")"
        << int(Outcome::DocumentRefused);
    QTest::newRow("file index signature missing")
        << "no index signature"
        << "signature missing" << int(Outcome::DocumentRefused);
    QTest::newRow("server without signatures")
        << "unsigned"
        << "signature missing" << int(Outcome::DocumentRefused);
    QTest::newRow("expired file index")
        << "expired"
        << R"(signature refused "file_index.json" "expired at 2020-01-01T00:00:00Z")"
        << int(Outcome::DocumentRefused);
    QTest::newRow("older release, validly signed")
        << "older"
        << R"(release refused "12" is older than the recorded "13")"
        << int(Outcome::DocumentRefused);
    // Here and in the next two rows both documents verify, so the run gets as far as the packages
    // and ends with a different outcome.
    QTest::newRow("signed digest of another file")
        << "sha256"
        << R"(sha256 fail "ZEVCOINWallet.exe")" << int(Outcome::PackageRefused);
    QTest::newRow("package of another release") << "swapped"
                                                << "checkMD5" << int(Outcome::PackageRefused);
    // The expected text stops at the dot before the digest in the package's name, so the digest
    // need not be repeated here.
    QTest::newRow("package longer than signed")
        << "longer"
        << R"(transfer refused "ZEVCOINWallet.exe.)" << int(Outcome::PackageRefused);
}

void TestSignedRoads::refused()
{
    QFETCH(QString, attack);
    QFETCH(QString, logLine);
    QFETCH(int, outcome);
    Sandbox sandbox;
    NginxServer server;
    // Every case publishes release 12. The "older" case raises the recorded version to 13 instead
    // of publishing a lower one.
    const QString recorded = attack == "older" ? "13" : "11";
    QVERIFY(prepare(sandbox, true, recorded) && server.start());
    const QByteArray updater = readFile(updaterPath(true));
    const QString doc = server.root() + basePath;

    if (attack == "swapped") {
        // Release 11's package is served under release 12's name.
        QVERIFY(publish(sandbox, server, 11, walletRelease(11, updater), "first"));
        // A package's name holds the MD5 of the unpacked file, not of the zip. The old package is
        // read before the second publish, so the test does not depend on that publish leaving it
        // in place.
        const QString old = doc + "ZEVCOINWallet.exe." + md5Hex("release 11 wallet") + ".zip";
        const QByteArray oldPackage = readFile(old);
        QVERIFY(publish(sandbox, server, 12, walletRelease(12, updater), "first"));
        QVERIFY(writeFile(doc + "ZEVCOINWallet.exe." + md5Hex("release 12 wallet") + ".zip",
                          oldPackage));
    } else {
        const QString key = attack == "stranger" ? "stranger" : attack == "unsigned" ? "" : "first";
        QVERIFY(publish(sandbox, server, 12, walletRelease(12, updater), key));
    }
    if (attack == "manifest byte") {
        QByteArray bytes = readFile(doc + "config.json");
        // Without this check a replace that found nothing would leave the manifest intact, and the
        // case would no longer test a changed one. The .sig file stays as published.
        QVERIFY(bytes.contains("127.0.0.1"));
        QVERIFY(writeFile(doc + "config.json", bytes.replace("127.0.0.1", "127.0.0.2")));
    } else if (attack == "index byte") {
        QByteArray bytes = readFile(doc + "file_index.json");
        QVERIFY(bytes.contains("\"12\""));
        // Old and new text are equally long and the JSON stays valid, so only the signature can
        // give the change away.
        QVERIFY(writeFile(doc + "file_index.json", bytes.replace("\"12\"", "\"13\"")));
    } else if (attack == "no index signature") {
        QVERIFY(QFile::remove(doc + "file_index.json.sig"));
    } else if (attack == "expired") {
        // The index is signed again with a built-in key, which leaves the date as the only reason
        // to refuse. The log line expected in refused_data() repeats this date.
        QVERIFY(resign(server, "file_index.json", "first", [](QJsonObject &index) {
            index.insert("expires", "2020-01-01T00:00:00Z");
        }));
    } else if (attack == "longer") {
        QVERIFY(resign(server, "file_index.json", "first", [](QJsonObject &index) {
            QJsonArray list = index.value("file_list").toArray();
            for (int i = 0; i < list.size(); ++i) {
                // Qt's JSON values are copies: the entry has to be put back into the list, and the
                // list back into the index, or the change is lost.
                QJsonObject entry = list.at(i).toObject();
                // Even an empty zip archive takes 22 bytes, so a real package always exceeds a
                // signed size of 10.
                if (entry.value("file_name") == "ZEVCOINWallet.exe")
                    entry.insert("package_size", 10);
                list.replace(i, entry);
            }
            index.insert("file_list", list);
        }));
    } else if (attack == "sha256") {
        QVERIFY(resign(server, "file_index.json", "first", [](QJsonObject &index) {
            QJsonArray list = index.value("file_list").toArray();
            for (int i = 0; i < list.size(); ++i) {
                QJsonObject entry = list.at(i).toObject();
                // The value has the 64 hex digits of a SHA-256 digest, so it is well formed and
                // only comparing it with the file can refuse it.
                if (entry.value("file_name") == "ZEVCOINWallet.exe")
                    entry.insert("sha256", QString(64, QLatin1Char('0')));
                list.replace(i, entry);
            }
            index.insert("file_list", list);
        }));
    }
    const Tree walletBefore = readTree(sandbox.walletDir());

    const Run run = runUpdater(sandbox, server);
    QCOMPARE(run.exitCode, outcome);
    QVERIFY2(run.logs(logLine), run.log.right(2000));
    // Nothing recorded, nothing listed, nothing installed.
    QCOMPARE(stateValue(sandbox, "version").toString(), recorded);
    // prepare() writes only `version`, so a refused run must leave this key absent, not merely
    // false.
    QVERIFY(!stateValue(sandbox, "download").isValid());
    QVERIFY(!QFile::exists(sandbox.stagingDir() + "/update_file_index.json"));
    QVERIFY(readTree(sandbox.walletDir()) == walletBefore);
    // These three cases are found out only from a package, so they do request one. In the others a
    // document is refused first, and no package may be asked for.
    if (attack != "swapped" && attack != "sha256" && attack != "longer") {
        for (const QString &request : server.requests())
            QVERIFY2(!request.contains(".zip"), qPrintable(request));
    }
}

void TestSignedRoads::install_data()
{
    QTest::addColumn<QString>("change"); // made in the user's staging area after the download
    QTest::newRow("signed release installs") << "";
    QTest::newRow("staged file changed") << "file";
    QTest::newRow("staged file and its listed MD5 changed") << "file and list";
    QTest::newRow("list names a file the signed index does not") << "extra file";
    QTest::newRow("staged file index changed") << "index";
    // Signed once, signed for ever: the tool must not let the vendor's old
    // word roll the wallet back or leave it half one release, half another.
    QTest::newRow("list leaves out a file that differs") << "subset";
    QTest::newRow("older release than the recorded one") << "older";
    QTest::newRow("staged file index expired since") << "expired";
}

// What the user's account can change between download and install never
// reaches the wallet through the elevated tool: the tool checks the list
// against the signed index it finds beside it, and each file while copying.
void TestSignedRoads::install()
{
    QFETCH(QString, change);
    Sandbox sandbox;
    NginxServer server;
    QVERIFY(prepare(sandbox, true) && server.start());
    const QString config = sandbox.path("wallet.ini");
    QVERIFY(writeFile(config, "[settings]\nlanguage=English\n"));
    const Tree release = walletRelease(12, readFile(updaterPath(true)));
    QVERIFY(publish(sandbox, server, 12, release, "first"));
    // The install run further down works on the staging area and state file that this run leaves
    // behind, so both runs share one sandbox.
    QCOMPARE(runUpdater(sandbox, server, {"download", config}).exitCode, int(Outcome::Staged));
    QCOMPARE(stateValue(sandbox, "download").toBool(), true);

    const QString staging = sandbox.stagingDir();
    const QString listPath = staging + "/update_file_index.json";
    QJsonObject list = QJsonDocument::fromJson(readFile(listPath)).object();
    QJsonArray files = list.value("file_list").toArray();
    QVERIFY(!files.isEmpty());
    const QByteArray planted = "#!/bin/sh\n# not from the vendor\n";
    if (change == "file" || change == "file and list")
        QVERIFY(writeFile(staging + "/12/ZEVCOINWallet.exe", planted));
    if (change == "file and list") {
        for (int i = 0; i < files.size(); ++i) {
            QJsonObject entry = files.at(i).toObject();
            // With the listed MD5 matching the planted bytes, the list and the file agree, and
            // only the signed index can show the change.
            if (entry.value("file_name") == "ZEVCOINWallet.exe")
                entry.insert("hash", md5Hex(planted));
            files.replace(i, entry);
        }
    }
    if (change == "extra file") {
        // The added file is present and its listed MD5 is right, so nothing but its absence from
        // the signed index speaks against it.
        QVERIFY(writeFile(staging + "/12/evil.dll", planted));
        files.append(
            QJsonObject{{"file_name", "evil.dll"}, {"version", ""}, {"hash", md5Hex(planted)}});
    }
    if (change == "subset") {
        QJsonArray kept;
        for (const QJsonValue &entry : files) {
            if (entry.toObject().value("file_name") != "ZEVCOINWallet.exe")
                kept.append(entry);
        }
        // At least one entry must go and one must remain, since an empty list would be a different
        // case.
        QVERIFY(kept.size() < files.size() && !kept.isEmpty());
        files = kept;
    }
    // Staging has just recorded 12; raising it to 13 makes the staged release the older one.
    if (change == "older")
        QSettings(sandbox.walletDir() + "/version.ini", QSettings::IniFormat)
            .setValue("version", 13);
    if (change == "expired") {
        QJsonObject index =
            QJsonDocument::fromJson(readFile(staging + "/file_index.json")).object();
        index.insert("expires", "2026-01-01T00:00:00Z");
        const QByteArray bytes = QJsonDocument(index).toJson();
        QVERIFY(writeFile(staging + "/file_index.json", bytes));
        // resign() works on the served tree, so the staged copy is signed here by hand. Its
        // signature is valid and only the date is past.
        QVERIFY(writeFile(staging + "/file_index.json.sig",
                          releasesignature::signatureFile(bytes, secretKey("first"))));
    }
    if (change == "index") {
        QByteArray index = readFile(staging + "/file_index.json");
        QVERIFY(index.contains("\"12\""));
        QVERIFY(writeFile(staging + "/file_index.json", index.replace("\"12\"", "\"21\"")));
    }
    list.insert("file_list", files);
    // The list is rewritten in every case, the unchanged one too. As that one installs, the
    // refusals come from the changed contents and not from the new JSON layout.
    QVERIFY(writeFile(listPath, QJsonDocument(list).toJson()));
    // Taken after the "older" case has changed version.ini, so that edit does not count as a
    // change made by the tool.
    const Tree walletBefore = readTree(sandbox.walletDir());

    const int installed = runUpdater(sandbox, server, {"install", config}).exitCode;
    QCOMPARE(installed, int(change.isEmpty() ? Outcome::Installed : Outcome::InstallFailed));
    // The tool ends after holding its report.
    QTest::qWait(testBuildWaits.resultHoldMs + 1000);

    Tree wallet = readTree(sandbox.walletDir());
    if (change.isEmpty()) {
        QCOMPARE(wallet.value("ZEVCOINWallet.exe"), release.value("ZEVCOINWallet.exe"));
        QCOMPARE(wallet.value("plugins/platforms/qwindows.dll"),
                 release.value("plugins/platforms/qwindows.dll"));
        QCOMPARE(stateValue(sandbox, "download").toBool(), false);
        // Success removes the whole staging directory, whereas a failed install must keep at least
        // the list.
        QVERIFY(!QFile::exists(staging));
        return;
    }
    // A failed install: nothing of the update in the wallet, the list kept.
    wallet.remove("ZEVUpTool.exe");
    // ZEVUpTool.exe is no part of the release, so it is dropped from both trees and its presence
    // in either does not matter.
    Tree before = walletBefore;
    before.remove("ZEVUpTool.exe");
    // Names are compared before contents, so a missing or added file shows up apart from a changed
    // one.
    QCOMPARE(wallet.keys(), before.keys());
    QVERIFY(wallet == before);
    QVERIFY(!wallet.contains("evil.dll"));
    QCOMPARE(stateValue(sandbox, "download").toBool(), true);
    // The value is whatever stood there before the install run: 12 from staging, or 13 where the
    // "older" case set it.
    QCOMPARE(stateValue(sandbox, "version").toString(), QString(change == "older" ? "13" : "12"));
    QVERIFY(QFile::exists(listPath));
}

QTEST_GUILESS_MAIN(TestSignedRoads)
#include "tst_signedroads.moc"
