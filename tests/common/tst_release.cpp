// The release model: every member of both server documents written by the
// publisher's writer reads back the same through the readers the updater and
// the install tool use; what a reader refuses; the names it owns.
#include "release.h"

#include <QJsonDocument>
#include <QtTest>

// QFETCH and addColumn carry values through QVariant, which needs these types declared to the
// meta-type system.
Q_DECLARE_METATYPE(ServerManifest)
Q_DECLARE_METATYPE(ServerFileIndex)
Q_DECLARE_METATYPE(InstalledRecord)

namespace {

const QString md5a = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString md5b = QStringLiteral("fedcba9876543210fedcba9876543210");
// 64 lower-case hex digits. The letters matter: with digits alone, toUpper() in the "sha256 upper
// case" row would change nothing and the row would test a good digest.
const QString sha = QStringLiteral("ab") + QString(62, QLatin1Char('0'));

// Filled by position, so the values must follow the order in which ServerManifest declares its
// members. Each is a stated value, so a member that the writer or the reader drops makes the round
// trip fail. Rows take a copy and change what they need.
ServerManifest fullManifest()
{
    return {"1.0.7.0",
            "http://127.0.0.1/u/",
            "ZEVUpdate.exe",
            md5a,
            "file_index.json",
            sha,
            "2030-01-31T12:00:00Z",
            4096,
            8192,
            "12",
            5,
            "beta"};
}

// Starts from an index with version and URL set and applies the steps in order, so a row can build
// its index inside one expression. An empty list of steps gives an index without files.
ServerFileIndex indexOf(const QVector<std::function<void(ServerFileIndex &)>> &steps)
{
    ServerFileIndex index;
    index.version = "12";
    index.updateUrl = "http://127.0.0.1/u/files/";
    for (const auto &step : steps)
        step(index);
    return index;
}

} // namespace

class TestRelease : public QObject
{
    Q_OBJECT

private slots:
    void manifestRoundTrip_data();
    void manifestRoundTrip();
    void fileIndexRoundTrip_data();
    void fileIndexRoundTrip();
    void writtenAsBefore();
    void installedRecordRoundTrip_data();
    void installedRecordRoundTrip();
    void refusals_data();
    void refusals();
    void names_data();
    void names();
    void droppedFiles();
};

void TestRelease::manifestRoundTrip_data()
{
    QTest::addColumn<ServerManifest>("manifest");
    QTest::newRow("every member") << fullManifest();
    // Each optional member is put to its "not stated" value: empty for text, -1 for sizes,
    // rolloutUnstated for the share. These must survive the round trip as unstated rather than
    // come back as 0.
    ServerManifest unsigned_ = fullManifest();
    unsigned_.updateSystemSha256.clear();
    unsigned_.expires.clear();
    unsigned_.updateSystemPackageSize = -1;
    unsigned_.updateSystemSize = -1;
    unsigned_.release.clear();
    unsigned_.rollout = ServerManifest::rolloutUnstated;
    unsigned_.channel.clear();
    QTest::newRow("unsigned") << unsigned_;
    ServerManifest halted = fullManifest();
    // 0 is a stated share and differs from rolloutUnstated. A writer that left out zeros would
    // turn a halted release into one without a rollout.
    halted.rollout = 0;
    halted.channel = "stable";
    QTest::newRow("halted, stable named") << halted;
    ServerManifest whole = fullManifest();
    whole.rollout = 100;
    whole.channel = "nightly-2_x";
    QTest::newRow("whole share") << whole;
    ServerManifest noUpdater = unsigned_;
    noUpdater.updateVersion.clear();
    noUpdater.updateSystemMd5.clear();
    QTest::newRow("no updater") << noUpdater;
    ServerManifest empty;
    QTest::newRow("empty") << empty;
    ServerManifest nonAscii = fullManifest();
    nonAscii.updateUrl = QStringLiteral("http://127.0.0.1/\u6587\u4EF6/");
    // A size of 0 is stated too, unlike -1, so it has to be written and read back as 0.
    nonAscii.updateSystemPackageSize = 0;
    QTest::newRow("non-ASCII URL, empty package") << nonAscii;
}

void TestRelease::manifestRoundTrip()
{
    QFETCH(ServerManifest, manifest);
    const QByteArray bytes = manifestDocument(manifest);
    // Starts out default-constructed, so a member that the reader skips keeps its default and
    // shows up as a difference from the manifest of the row.
    ServerManifest read;
    QVERIFY(readManifest(bytes, read));
    QVERIFY(read == manifest);
    // Deterministic: written again from what was read, the same bytes.
    QCOMPARE(manifestDocument(read), bytes);
}

void TestRelease::fileIndexRoundTrip_data()
{
    QTest::addColumn<ServerFileIndex>("index");
    const UpdateFileEntry wallet{"ZEVCOINWallet.exe", "2.0.0.1", md5a};
    const UpdateFileEntry plugin{QStringLiteral("plugins/\u5E73\u53F0/q.dll"), "", md5b};
    const filepatches::FilePatches patches{{md5b, 77, sha}};
    QTest::newRow("every member") << indexOf({[&](ServerFileIndex &index) {
        index.expires = "2030-01-31T12:00:00Z";
        index.channel = "beta";
        index.append(wallet, sha, 100, 250, FileMode::Program, patches);
        // Sizes of 0 next to the -1 of the "unsigned" row: the one is stated, the other is not.
        index.append(plugin, sha, 0, 0, FileMode::Plain, {});
    }});
    QTest::newRow("unsigned") << indexOf({[&](ServerFileIndex &index) {
        index.append(wallet, QString(), -1, -1, FileMode::Program, {});
        index.append(plugin);
    }});
    QTest::newRow("no files") << indexOf({});
    // The index keeps one list per property beside fileList, and entries belong together by
    // position. The same file, first without and then with a digest, shows that the reader neither
    // merges the two nor shifts the lists against each other.
    QTest::newRow("same file twice") << indexOf({[&](ServerFileIndex &index) {
        index.append(plugin);
        index.append(plugin, sha, 1, 2, FileMode::Plain, {});
    }});
}

void TestRelease::fileIndexRoundTrip()
{
    QFETCH(ServerFileIndex, index);
    const QByteArray bytes = fileIndexDocument(index);
    ServerFileIndex read;
    QVERIFY(readFileIndex(bytes, read));
    QVERIFY(read.patchRefusals.isEmpty());
    // The lists are compared one by one before the whole, so that a failure names the list that
    // differs; the == after them covers the remaining members.
    QCOMPARE(read.fileList, index.fileList);
    QCOMPARE(read.fileSha256, index.fileSha256);
    QCOMPARE(read.filePackageSize, index.filePackageSize);
    QCOMPARE(read.fileSize, index.fileSize);
    QCOMPARE(read.fileMode, index.fileMode);
    QVERIFY(read == index);
    QCOMPARE(fileIndexDocument(read), bytes);
    // The plain check has to accept each row, including the index without files and the one that
    // lists a file twice.
    QVERIFY(fileIndexRefusal(read).isEmpty());
}

// Readers that know only the members of old see only those: an unsigned
// document of files that are no programs is what it always was.
void TestRelease::writtenAsBefore()
{
    ServerFileIndex index = indexOf({});
    index.append({"a.dll", "1.0.0.0", md5a});
    const QJsonObject top = QJsonDocument::fromJson(fileIndexDocument(index)).object();
    // QJsonObject::keys() returns the names sorted, so the expected lists are alphabetical
    // whatever order the writer uses. Comparing the complete list means that one additional member
    // in an unsigned document fails the test.
    QCOMPARE(top.keys(), (QStringList{"file_list", "update_url", "version"}));
    QCOMPARE(top.value("file_list").toArray().first().toObject().keys(),
             (QStringList{"file_name", "hash", "version"}));
    ServerManifest manifest = fullManifest();
    manifest.updateSystemSha256.clear();
    manifest.expires.clear();
    manifest.updateSystemPackageSize = manifest.updateSystemSize = -1;
    manifest.release.clear();
    manifest.rollout = ServerManifest::rolloutUnstated;
    manifest.channel.clear();
    QCOMPARE(QJsonDocument::fromJson(manifestDocument(manifest)).object().keys(),
             (QStringList{"update_index_file", "update_system_md5", "update_system_name",
                          "update_url", "update_version"}));
}

void TestRelease::installedRecordRoundTrip_data()
{
    QTest::addColumn<InstalledRecord>("record");
    QTest::newRow("release and updater") << InstalledRecord{"12", "11", md5a, "1.0.7.0"};
    QTest::newRow("release only") << InstalledRecord{"12", "", "", ""};
    QTest::newRow("nothing") << InstalledRecord{};
}

void TestRelease::installedRecordRoundTrip()
{
    QFETCH(InstalledRecord, record);
    InstalledRecord read;
    QVERIFY(readInstalledRecord(installedRecordDocument(record), read));
    QVERIFY(read == record);
    // Broken JSON must be reported as unreadable, not taken for a record in which nothing is
    // installed.
    QVERIFY(!readInstalledRecord("{", read));
}

// A row fills one JSON column or both. Its two expected texts are the reasons given by the plain
// checks and by the checks for signed documents; an empty text means accepted.
void TestRelease::refusals_data()
{
    QTest::addColumn<QByteArray>("manifestJson"); // empty: not tested
    QTest::addColumn<QByteArray>("indexJson");    // likewise
    QTest::addColumn<QString>("refusal");         // of the plain reader
    QTest::addColumn<QString>("signedRefusal");   // of the signed one, and unsized updater

    // Left open after a comma: each row using it appends the updater's digest and whatever else it
    // needs, then the closing brace.
    const QByteArray base = R"({"update_system_name":"ZEVUpdate.exe","update_version":"1",)";
    const QByteArray signedExtras =
        R"("expires":"2030-01-01T00:00:00Z","update_system_sha256":")" + sha.toLatin1() + "\"";
    // An empty update_system_md5 means that no updater is offered, so its missing size and sha256
    // are no ground for refusal even in a signed manifest.
    QTest::newRow("manifest without an updater")
        << QByteArray(R"({"update_system_md5":"","expires":"2030-01-01T00:00:00Z"})")
        << QByteArray() << ""
        << "";
    QTest::newRow("updater under another name")
        << QByteArray(R"({"update_system_name":"Other.exe","update_system_md5":")" +
                      md5a.toLatin1() + "\"}")
        << QByteArray() << "the updater is named Other.exe"
        << "the updater is named Other.exe";
    QTest::newRow("upper-case updater MD5")
        << base + R"("update_system_md5":")" + md5a.toUpper().toLatin1() + "\"}" << QByteArray()
        << "unreadable update_system_md5"
        << "unreadable update_system_md5";
    // Expiry and sha256 are there, so the signed check itself passes and the refusal comes from
    // unsizedUpdaterRefusal, for want of the two sizes that the next row adds.
    QTest::newRow("signed, unsized updater")
        << base + R"("update_system_md5":")" + md5a.toLatin1() + "\"," + signedExtras + "}"
        << QByteArray() << ""
        << "no size or sha256 for the updater";
    QTest::newRow("signed, sized updater")
        << base + R"("update_system_md5":")" + md5a.toLatin1() + "\"," + signedExtras +
               R"(,"update_system_size":10,"update_system_package_size":20})"
        << QByteArray() << ""
        << "";

    // What a rollout or a channel may be; an older manifest states neither.
    for (const QByteArray &rollout : {QByteArray("101"), QByteArray("-1"), QByteArray("5.5"),
                                      QByteArray("\"50\""), QByteArray("null"), QByteArray("true")})
        QTest::newRow(qPrintable("rollout " + rollout))
            << QByteArray(R"({"release":"3","rollout":)" + rollout + "}") << QByteArray()
            << "unreadable rollout"
            << "unreadable rollout";
    for (const QByteArray &channel :
         {QByteArray("Beta"), QByteArray(".."), QByteArray("."), QByteArray("a/b"),
          QByteArray("a\\b"), QByteArray("-x"), QByteArray("beta\\u0000"), QByteArray("b\\u00e9ta"),
          QByteArray("a:b"), QByteArray(33, 'a'), QByteArray(" beta")})
        QTest::newRow(qPrintable("channel " + channel))
            << QByteArray(R"({"expires":"2030-01-01T00:00:00Z","channel":")" + channel + "\"}")
            << QByteArray(R"({"version":"3","channel":")" + channel + R"(","file_list":[]})")
            << "unreadable channel"
            << "unreadable channel";
    QTest::newRow("halted, beta")
        << QByteArray(R"({"expires":"2030-01-01T00:00:00Z","rollout":0,"channel":"beta"})")
        << QByteArray() << ""
        << "";

    // Wraps one entry in an otherwise acceptable signed index, so that a refusal can come only
    // from the entry.
    const auto index = [](const QByteArray &entry) {
        return R"({"version":"3","expires":"2030-01-01T00:00:00Z","file_list":[)" + entry + "]}";
    };
    const QByteArray good = R"({"file_name":"a","hash":")" + md5a.toLatin1() + R"(","sha256":")" +
                            sha.toLatin1() + "\"}";
    QTest::newRow("good index") << QByteArray() << index(good) << ""
                                << "";
    // Digests that are missing, upper-case, one digit too long, or 32 characters with a slash as
    // the last. The sha256 beside them is good, so the reason has to be the hash.
    for (const QString &digest : {QString(), QStringLiteral(".."), md5a.toUpper(), md5a + "0",
                                  md5a.left(31) + "/", QStringLiteral("%2e%2e")})
        QTest::newRow(qPrintable("hash \"" + digest + "\""))
            << QByteArray()
            << index(R"({"file_name":"a","hash":")" + digest.toLatin1() + R"(","sha256":")" +
                     sha.toLatin1() + "\"}")
            << "unreadable hash for a"
            << "unreadable hash for a";
    // Fetched from one place, staged and installed as another.
    for (const char *name : {"a%41.dll", "%2e%2e/%2e%2e/escaped.dll", "a#b.dll", "a?b.dll"})
        QTest::newRow(qPrintable(QStringLiteral("name %1").arg(name)))
            << QByteArray()
            << index(R"({"file_name":")" + QByteArray(name) + R"(","hash":")" + md5a.toLatin1() +
                     "\"}")
            << "name changes in its URL: " + QString(name)
            << "name changes in its URL: " + QString(name);
    QTest::newRow("sha256 upper case")
        << QByteArray()
        << index(R"({"file_name":"a","hash":")" + md5a.toLatin1() + R"(","sha256":")" +
                 sha.toUpper().toLatin1() + "\"}")
        << "unreadable sha256 for a"
        << "unreadable sha256 for a";
    // The same entry passes the plain check and fails the signed one: sha256 is optional until a
    // signature is required.
    QTest::newRow("signed index without sha256")
        << QByteArray() << index(R"({"file_name":"a","hash":")" + md5a.toLatin1() + "\"}") << ""
        << "no sha256 for a";
}

void TestRelease::refusals()
{
    QFETCH(QByteArray, manifestJson);
    QFETCH(QByteArray, indexJson);
    QFETCH(QString, refusal);
    QFETCH(QString, signedRefusal);
    // A fixed time before the 2030 expiry in the rows, so the outcome does not change with the
    // clock of the machine.
    const QDateTime now = QDateTime::fromString("2026-06-01T00:00:00Z", Qt::ISODate);
    if (!manifestJson.isEmpty()) {
        ServerManifest manifest;
        // Reading has to succeed even for a rollout of null or "50". A bad value is remembered by
        // the reader and reported by the refusal check, which can then give the reason.
        QVERIFY(readManifest(manifestJson, manifest));
        QCOMPARE(manifestRefusal(manifest), refusal);
        // Called without the plain check before it, yet expected to give the plain reasons as
        // well. The rollout rows state no expiry and must still yield "unreadable rollout", so
        // signedManifestRefusal has to report such a value ahead of the missing expiry.
        QString signedWhy = signedManifestRefusal(manifest, now);
        if (signedWhy.isEmpty() && manifest.offersUpdater())
            signedWhy = unsizedUpdaterRefusal(manifest);
        QCOMPARE(signedWhy, signedRefusal);
    }
    if (!indexJson.isEmpty()) {
        ServerFileIndex index;
        QVERIFY(readFileIndex(indexJson, index));
        QCOMPARE(fileIndexRefusal(index), refusal);
        // For an index the caller puts the two checks in order: signedFileIndexRefusal is asked
        // only when the plain check found nothing.
        QString signedWhy = fileIndexRefusal(index);
        if (signedWhy.isEmpty())
            signedWhy = signedFileIndexRefusal(index, now);
        QCOMPARE(signedWhy, signedRefusal);
    }
}

void TestRelease::names_data()
{
    QTest::addColumn<QString>("packageName");
    QTest::addColumn<QString>("unpacked"); // empty: not a package name
    // A package is named after the file, its MD5 and "zip", joined by dots; unpackedNameOf has to
    // undo what packageName made, folders included.
    QTest::newRow("package") << releasemodel::packageName("lang/en.qm", md5a) << "lang/en.qm";
    QTest::newRow("updater package")
        << releasemodel::updaterPackageName(fullManifest()) << "ZEVUpdate.exe";
    QTest::newRow("digest missing") << "lang/en.qm..zip"
                                    << "";
    // 31 hex digits instead of 32: the digest part is judged by its length as well as its
    // characters.
    QTest::newRow("digest too short") << "a." + md5a.left(31) + ".zip"
                                      << "";
    QTest::newRow("not hex") << "a." + QString(32, 'z') + ".zip"
                             << "";
    QTest::newRow("nothing before the digest") << "." + md5a + ".zip"
                                               << "";
    // A patch must not pass for a package, or its bytes would be taken for the file itself.
    QTest::newRow("patch") << filepatches::patchName("a.dll", md5b, md5a) << "";
}

void TestRelease::names()
{
    QFETCH(QString, packageName);
    QFETCH(QString, unpacked);
    QCOMPARE(releasemodel::unpackedNameOf(packageName), unpacked);
    // This loop and the checks after it do not use the row's columns; they simply run again with
    // each row.
    for (const filepatches::Format format : {filepatches::Format::Zstd, filepatches::Format::Delta})
        QCOMPARE(releasemodel::patchedNameOf(filepatches::patchName("a.dll", md5b, md5a, format)),
                 QStringLiteral("a.dll"));
    // Two digests in the right places do not make a patch name when the ending is that of a
    // package.
    QCOMPARE(releasemodel::patchedNameOf("a.dll." + md5b + "." + md5a + ".zip"), QString());
    QCOMPARE(releasemodel::stagedFileName("12", "lang/en.qm"), QStringLiteral("12/lang/en.qm"));
}

// Files are compared by name, not by digest: b.dll has a new MD5 but is still listed, so it is not
// dropped. Of the five previous entries a.dll and lang/en.qm remain, the latter once although
// listed twice. "../evil" is left out because the result must not name a path outside the
// installation.
void TestRelease::droppedFiles()
{
    ServerFileIndex previous = indexOf({});
    for (const char *name : {"a.dll", "lang/en.qm", "lang/en.qm", "../evil", "b.dll"})
        previous.append({name, "", md5a});
    ServerFileIndex next = indexOf({});
    next.append({"b.dll", "", md5b});
    next.append({"new.dll", "", md5b});
    QCOMPARE(releasemodel::droppedFileNames(previous, next), (QStringList{"a.dll", "lang/en.qm"}));
    // With no previous files nothing can be dropped; the files of the next release do not count.
    QCOMPARE(releasemodel::droppedFileNames(indexOf({}), next), QStringList());
}

QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
