// The two server documents: their readers, the path check of the file index,
// and reading a downloaded body into the updater's records.
#include "serverdocuments.h"
#include "tovrinupdater.h"
#include "updaterprobe.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

// Runs the readers of the two server documents on JSON literals and compares what they return,
// field by field. Most tests call readManifest(), readFileIndex() or hasSafePaths() directly, with
// no updater involved. downloadedDocument() instead sends such texts through
// TovrinUpdater::readServerDocument(), with UpdaterProbe setting the updater's records beforehand
// and reading them afterwards. Each data function fills the table of the test that shares its
// name, and a column has to be fetched under the name and type it was added with.
class TestServerDocuments : public QObject
{
    Q_OBJECT

private slots:
    void manifest_data();
    void manifest();
    void fileIndex_data();
    void fileIndex();
    void patchesByEntry();
    void safePaths_data();
    void safePaths();
    void downloadedDocument_data();
    void downloadedDocument();

private:
    // Text that does not parse, or whose top level is not an object, comes back as an empty
    // object, so the tests using this helper cannot tell such text from "{}". The cases that need
    // the difference are in downloadedDocument_data().
    static QJsonObject object(const QByteArray &json)
    {
        return QJsonDocument::fromJson(json).object();
    }
};

void TestServerDocuments::manifest_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("fields"); // version, url, name, md5, index file
    QTest::newRow("complete")
        << QByteArray(R"({"update_version":"1.0.7.0","update_url":"http://h/u/",)"
                      R"("update_system_name":"ZEVUpdate.exe","update_system_md5":"ab",)"
                      R"("update_index_file":"file_index.json","extra":1})")
        << QStringList{"1.0.7.0", "http://h/u/", "ZEVUpdate.exe", "ab", "file_index.json"};
    // Nothing is converted: the number 1070 does not become "1070" and the one-element array is
    // not unwrapped. A field of the wrong type reads just like one that is absent.
    QTest::newRow("missing and mistyped")
        << QByteArray(R"({"update_version":1070,"update_url":["x"]})")
        << QStringList{"", "", "", "", ""};
    // Member names have to match exactly, so a document spelled this way yields an empty manifest,
    // not a partly filled one.
    QTest::newRow("letter case differs")
        << QByteArray(R"({"Update_Version":"1.0.7.0","UPDATE_URL":"x"})")
        << QStringList{"", "", "", "", ""};
}

void TestServerDocuments::manifest()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, fields);
    const ServerManifest m = readManifest(object(json));
    QCOMPARE((QStringList{m.updateVersion, m.updateUrl, m.updateSystemName, m.updateSystemMd5,
                          m.updateIndexFile}),
             fields);
}

void TestServerDocuments::fileIndex_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("entries"); // "name|version|hash" each
    // The member "x" is passed over, and the repeated b/c.dll stays as a third entry: the list is
    // neither sorted nor made unique.
    QTest::newRow("order and duplicates kept")
        << QByteArray(R"({"version":"7","update_url":"http://h/f/","file_list":[)"
                      R"({"file_name":"b/c.dll","version":"1.0","hash":"h1","x":0},)"
                      R"({"file_name":"a.exe","version":"","hash":"h2"},)"
                      R"({"file_name":"b/c.dll","version":"1.0","hash":"h1"}]})")
        << "7"
        << "http://h/f/" << QStringList{"b/c.dll|1.0|h1", "a.exe||h2", "b/c.dll|1.0|h1"};
    QTest::newRow("release as a number reads empty")
        << QByteArray(R"({"version":7,"update_url":"u","file_list":[]})") << ""
        << "u" << QStringList{};
    // Only the list is lost here. The release "7" beside it is still read, and the object's own
    // file_name is not taken for an entry.
    QTest::newRow("list not an array")
        << QByteArray(R"({"version":"7","file_list":{"file_name":"a"}})") << "7"
        << "" << QStringList{};
    // An element that is not an object keeps its place as an entry with empty fields, so positions
    // still match the server's list. Its text is not taken for a file name, and the numeric hash 5
    // of the next one reads as empty.
    QTest::newRow("element not an object")
        << QByteArray(R"({"file_list":["a.exe",{"file_name":"b","hash":5}]})") << ""
        << "" << QStringList{"||", "b||"};
    QTest::newRow("non-ASCII names")
        << QByteArray(R"({"file_list":[{"file_name":"语言/中文.qm"}]})") << ""
        << "" << QStringList{QString::fromUtf8("语言/中文.qm||")};
}

void TestServerDocuments::fileIndex()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, version);
    QFETCH(QString, url);
    QFETCH(QStringList, entries);
    const ServerFileIndex index = readFileIndex(object(json));
    QCOMPARE(index.version, version);
    QCOMPARE(index.updateUrl, url);
    QStringList read;
    for (const UpdateFileEntry &e : index.fileList)
        read << e.fileName + '|' + e.version + '|' + e.hash;
    QCOMPARE(read, entries);
}

// Each entry's patches stay at its position; an unreadable "patches" member
// costs only that entry its patches.
void TestServerDocuments::patchesByEntry()
{
    const QByteArray from = "11111111111111111111111111111111";
    const QByteArray sha = QByteArray(64, 'e');
    // The same patch goes to the first and the last entry, so a list that slipped by one position
    // shows in the comparison.
    const QByteArray patch = "{\"from\":\"" + from + "\",\"size\":77,\"sha256\":\"" + sha + "\"}";
    const ServerFileIndex index = readFileIndex(
        object("{\"file_list\":[{\"file_name\":\"a.dll\",\"hash\":\"aa\",\"patches\":[" + patch +
               "]},{\"file_name\":\"b.dll\",\"patches\":{}},{\"file_name\":\"c.dll\"},"
               "{\"file_name\":\"d.dll\",\"patches\":[" +
               patch + "]}]}"));
    const filepatches::FilePatches offered{{QString(from), 77, QString(sha)}};
    // Four entries give four lists. The second is empty because its member is an object, the third
    // because it has none, and the last entry's patch is still found at index 3.
    QCOMPARE(index.filePatches, (QVector<filepatches::FilePatches>{offered, {}, {}, offered}));
    // Only the mistyped member is reported. c.dll, which has no "patches" at all, is a normal
    // entry and leaves no message.
    QCOMPARE(index.patchRefusals, QStringList{"b.dll: \"patches\" is not an array"});
}

void TestServerDocuments::safePaths_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<bool>("safe");
    const QString md5 = "0123456789abcdef0123456789abcdef";
    QTest::newRow("plain") << "12"
                           << "ZEVCOINWallet.exe" << md5 << true;
    QTest::newRow("subdirectories") << "12"
                                    << "plugins/platforms/qwindows.dll" << md5 << true;
    // Empty texts hold nothing that could lead out of a directory, so this check lets them pass.
    // The exact form of the hash is asked for elsewhere: downloadedDocument_data() has a row where
    // an empty one is refused.
    QTest::newRow("empty texts") << ""
                                 << ""
                                 << "" << true;
    QTest::newRow("dot-dot first") << "12"
                                   << "../evil.dll" << md5 << false;
    // The dot-dot counts wherever it stands: a/../../evil.dll goes down one level and up two,
    // ending beside the starting directory.
    QTest::newRow("dot-dot inside") << "12"
                                    << "a/../../evil.dll" << md5 << false;
    QTest::newRow("absolute") << "12"
                              << "/etc/passwd" << md5 << false;
    // Drive letters and backslashes are refused whatever system the test runs on; the expected
    // value has no platform condition.
    QTest::newRow("drive letter") << "12"
                                  << "C:/Windows/evil.dll" << md5 << false;
    QTest::newRow("leading backslash") << "12"
                                       << "\\evil.dll" << md5 << false;
    QTest::newRow("backslash dot-dot") << "12"
                                       << "a\\..\\..\\evil.dll" << md5 << false;
    // The release is checked as well as the names, since it becomes a directory of its own in the
    // staged path.
    QTest::newRow("release with slash") << "12/.."
                                        << "a.dll" << md5 << false;
    QTest::newRow("release with backslash") << "1\\2"
                                            << "a.dll" << md5 << false;
    QTest::newRow("release is dot-dot") << ".."
                                        << "a.dll" << md5 << false;
    QTest::newRow("release with colon") << "C:"
                                        << "a.dll" << md5 << false;
    // The hash is part of the package's file name, so a slash in it would make directories out of
    // that name.
    QTest::newRow("hash with slash") << "12"
                                     << "a.dll"
                                     << "x/../../y" << false;
    QTest::newRow("hash with colon") << "12"
                                     << "a.dll"
                                     << "c:x" << false;
}

void TestServerDocuments::safePaths()
{
    QFETCH(QString, version);
    QFETCH(QString, fileName);
    QFETCH(QString, hash);
    QFETCH(bool, safe);
    ServerFileIndex index;
    index.version = version;
    // The entry under test comes second, after one that passes, so a check that stopped at the
    // first entry would fail the refused names and hashes.
    index.fileList = {{"fine.dll", "", "0123456789abcdef0123456789abcdef"}, {fileName, "", hash}};
    QCOMPARE(hasSafePaths(index), safe);
}

void TestServerDocuments::downloadedDocument_data()
{
    QTest::addColumn<bool>("isManifest");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<int>("fileCount");
    // The member with its quotes but without braces, so that it can be spliced into several
    // objects below.
    const QByteArray hash = R"("hash":"0123456789abcdef0123456789abcdef")";
    const QByteArray index = R"({"version":"3","update_url":"u","file_list":[{"file_name":"a",)" +
                             hash + R"(},{"file_name":"b",)" + hash + "}]}";
    QTest::newRow("file index") << false << index << false << 2;
    // Refused without sysFinished: the file count becomes 0, so nothing is fetched, yet the parsed
    // list keeps both entries. The last check in downloadedDocument() relies on this.
    QTest::newRow("file index with an unsafe name")
        << false
        << QByteArray(R"({"version":"3","file_list":[{"file_name":"a",)" + hash +
                      R"(},{"file_name":"../b",)" + hash + "}]}")
        << false << 0;
    // A digest names the package and the patch's result: anything but its
    // exact form is refused as a document.
    for (const char *digest : {"", "..", "0123456789ABCDEF0123456789ABCDEF",
                               "0123456789abcdef0123456789abcdef0", "%2e%2e"})
        QTest::newRow(qPrintable(QStringLiteral("file index with hash \"%1\"").arg(digest)))
            << false
            << QByteArray(R"({"version":"3","file_list":[{"file_name":"a","hash":")") + digest +
                   "\"}]}"
            << true << 0;
    // The -1 is the value the test sets beforehand: reading a good manifest leaves the file count
    // alone.
    QTest::newRow("manifest") << true << QByteArray(R"({"update_version":"1.0.7.0"})") << false
                              << -1;
    QTest::newRow("top level array") << false << QByteArray("[1,2]") << false << 0;
    QTest::newRow("not JSON") << false << QByteArray("<html>302 Found</html>") << true << 0;
    QTest::newRow("empty body") << true << QByteArray() << true << 0;
    // The first 30 bytes end inside the value of update_url, after its u and before the closing
    // quote.
    QTest::newRow("truncated") << false << index.left(30) << true << 0;
    // Blanks after the closing brace are still valid JSON, so it is the size of 17 MiB that gets
    // this body refused, not its syntax.
    QTest::newRow("far too large")
        << false << index + QByteArray(17 * 1024 * 1024, ' ') << true << 0;
}

// The body is read back from the download file, wherever its position is.
void TestServerDocuments::downloadedDocument()
{
    QFETCH(bool, isManifest);
    QFETCH(QByteArray, body);
    QFETCH(bool, ends);
    QFETCH(int, fileCount);
    QTemporaryDir dir;
    QFile file(dir.filePath("doc.json"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.write(body);

    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    // The updater gets a pointer to a file on this stack. It is taken back right after the call,
    // so that the updater is not left holding it when both are destroyed.
    probe.downloadFile() = &file;
    // A value no row expects from a file index, so a count of 0 shows that it was really set.
    probe.fileCount() = -1;
    probe.current().kind = isManifest ? Request::Manifest : Request::FileIndex;
    QSignalSpy finished(&updater, &TovrinUpdater::sysFinished);
    updater.readServerDocument();
    probe.downloadFile() = nullptr;

    // Ending means that sysFinished was emitted once. Documents that parse but offer nothing
    // usable, such as the array, do not end the run here.
    QCOMPARE(finished.count(), ends ? 1 : 0);
    QCOMPARE(probe.fileCount(), fileCount);
    if (isManifest && !ends)
        QCOMPARE(probe.manifest().updateVersion, QStringLiteral("1.0.7.0"));
    if (!isManifest && !ends) {
        QCOMPARE(probe.fileIndex().fileList.size(), body.startsWith('[') ? 0 : 2);
    }
}

QTEST_MAIN(TestServerDocuments)
#include "tst_serverdocuments.moc"
