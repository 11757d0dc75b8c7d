// Where downloads land in the staging directory and how a package is
// unpacked next to itself, including what a hostile server could try.
#include "tovrinupdater.h"
#include "transfer.h"
#include "updaterprobe.h"

#include "testsupport.h"

#include <JlCompress.h>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <QDirIterator>
#include <QFile>
#include <QtTest>

using namespace testsupport;

// Follows a package through the staging directory: which path a request is given, what
// createUpdateFile() opens or holds back there, and what extractUpdateFile() leaves once the body
// has arrived. No network is used. aim() puts a request into the updater, createUpdateFile()
// prepares for it, arrive() supplies the body the transfer would have brought, and
// extractUpdateFile() unpacks it, in that order. Most checks compare the complete list of files
// below a scratch directory, so a file written to a wrong place within it shows as well as a
// missing one.
struct ZipMember
{
    QString name;
    QByteArray bytes;
    // For a link, the bytes are the path it points to, which is how a zip stores one.
    bool symlink = false;
};
// Lets the type travel through a test table; Qt then handles QVector<ZipMember> by itself. The
// macro has to stand outside any namespace and before the first use in addColumn() or QFETCH.
Q_DECLARE_METATYPE(ZipMember)

namespace {

// 32 digits, the length a package name needs. It is not the digest of the contents packed here,
// yet these unpack: extractUpdateFile() does not compare the two.
const QString md5 = QStringLiteral("0123456789abcdef0123456789abcdef");

// Every file and link below `dir`, relative to it, sorted.
QStringList tree(const QString &dir)
{
    // Directories themselves are not listed, so an empty one goes unnoticed. QDir::System brings
    // in links whose target is missing.
    QStringList entries;
    QDirIterator it(dir, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // Cuts off the directory and the slash after it, so dir must not end in a slash itself.
    while (it.hasNext())
        entries << it.next().mid(dir.size() + 1);
    // QDirIterator promises no order, and the tests compare whole lists.
    entries.sort();
    return entries;
}

bool writeZip(const QString &path, const QVector<ZipMember> &members)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const ZipMember &member : members) {
        // The name goes in as given, with dot-dot or a leading slash, which is what lets the tests
        // build members that point elsewhere.
        QuaZipNewInfo info(member.name);
        // Unix mode in the high half: a link (0120777) or a plain file (0100644).
        info.externalAttr = (member.symlink ? 0120777u : 0100644u) << 16;
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info) ||
            file.write(member.bytes) != member.bytes.size())
            return false;
        // One member has to be closed before the next can be opened in the same archive.
        file.close();
    }
    zip.close();
    // The directory of the archive is written on closing, so an error can still turn up after the
    // last member.
    return zip.getZipError() == 0;
}

} // namespace

class TestStaging : public QObject
{
    Q_OBJECT

private slots:
    void stagedPath_data();
    void stagedPath();
    void listedFileStagedByName_data();
    void listedFileStagedByName();
    void staleFileIsTruncated();
    void extract_data();
    void extract();
    void earlierCopyIsDigestedWhenNothingUnpacks();
    void linkAtTargetIsNotWrittenThrough();

private:
    // A staging directory inside a scratch directory, so anything written
    // beside it shows.
    struct Scratch
    {
        QTemporaryDir dir;
        // Two levels down on purpose of the checks: from the release directory 12 in it,
        // ../../../evil lands in the scratch directory itself, where tree() still finds it. The
        // directory does not exist until something creates it.
        QString staging() const { return dir.path() + "/home/ZEVUpdate"; }
    };

    // Sets the fields that createUpdateFile() and extractUpdateFile() work from. The staged path
    // is computed from the staging directory, the release and the base URL, so all of these have
    // to be in place before the request is filled in.
    static void aim(UpdaterProbe &probe, const Scratch &scratch, const QString &base,
                    const QString &request, const QString &release)
    {
        probe.stagingDir() = scratch.staging();
        probe.baseUrl() = QUrl(base, QUrl::TolerantMode);
        probe.fileIndex().version = release;
        // Tolerant parsing accepts the plain blank in a name such as "c d.dll".
        const QUrl url(request, QUrl::TolerantMode);
        const bool package = request.endsWith(".zip");
        // Whatever does not end in .zip counts as a manifest here, the file index included. Among
        // the packages, the updater's own is told by its name and the rest are listed ones; only
        // these wait for the reply's headers.
        const Request::Kind kind = !package                            ? Request::Manifest
                                   : request.contains("ZEVUpdate.exe") ? Request::UpdaterPackage
                                                                       : Request::ListedPackage;
        probe.current() = {kind, url,
                           stagedPathFor(scratch.staging(), release, url, probe.baseUrl()),
                           package ? 0 : -1, -1};
    }

    // What the transfer would have brought: a listed package's short body
    // held in memory, or any body in the staged file that a long one gets.
    static void arrive(UpdaterProbe &probe, const QByteArray &body, bool held)
    {
        // Either way createUpdateFile() must have run first. A failing check in here leaves only
        // this helper, not the test that called it.
        QVERIFY(probe.holdingBody() || probe.downloadFile());
        if (held) {
            probe.heldBody() = body;
            return;
        }
        // Takes the same step as a transfer whose body is too long to hold: holding is switched
        // off and the staged file is made, which then receives the bytes.
        if (probe.holdingBody()) {
            probe.holdingBody() = false;
            probe.downloadFile() = transfer::makeStagedFile(probe.current().stagedPath);
            QVERIFY(probe.downloadFile());
        }
        probe.downloadFile()->write(body);
    }

    // Deleting the file closes it and so writes out what is still buffered, which is why tests
    // call this before reading the file by its path. A null pointer is fine. Clearing the pointer
    // keeps the updater from using a deleted file.
    static void dropFile(UpdaterProbe &probe)
    {
        delete probe.downloadFile();
        probe.downloadFile() = nullptr;
    }
};

void TestStaging::stagedPath_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("staged"); // below the staging directory; empty: refused
    const QString b = "http://h/download/update/";
    QTest::newRow("manifest") << b << b + "config.json"
                              << ""
                              << "config.json";
    QTest::newRow("file index below the base") << b << b + "idx/file_index.json"
                                               << ""
                                               << "idx/file_index.json";
    QTest::newRow("updater package") << b << b + "ZEVUpdate.exe." + md5 + ".zip"
                                     << ""
                                     << "ZEVUpdate.exe." + md5 + ".zip";
    QTest::newRow("listed file in subdirectories")
        << "http://h/files/"
        << "http://h/files/plugins/img/q.dll." + md5 + ".zip"
        << "12"
        << "12/plugins/img/q.dll." + md5 + ".zip";
    // With no release there is no directory level for it, and no doubled slash either.
    QTest::newRow("empty release: directly below") << "http://h/files/"
                                                   << "http://h/files/a.dll." + md5 + ".zip"
                                                   << ""
                                                   << "a.dll." + md5 + ".zip";
    QTest::newRow("decoded name") << "http://h/files/"
                                  << "http://h/files/a%20b/c d.dll." + md5 + ".zip"
                                  << "12"
                                  << "12/a b/c d.dll." + md5 + ".zip";
    // The base path is longer than the request path, so no part can be cut off by length and all
    // of /x.zip counts.
    QTest::newRow("request shorter than base: whole path") << "http://h/a/very/long/base/path/"
                                                           << "http://h/x.zip"
                                                           << ""
                                                           << "x.zip";
    // The base path has 17 characters and the request path 29, so the last 12 are taken:
    // "e_index.json". The two need not share a beginning.
    QTest::newRow("counted from the end, not matched") << "http://h/download/update/"
                                                       << "http://h/mirror/other/file_index.json"
                                                       << ""
                                                       << "e_index.json";
    // The path is decoded before it is judged. Three levels up from the release directory 12 would
    // leave the staging directory.
    QTest::newRow("encoded dot-dot escapes: refused")
        << "http://h/files/"
        << "http://h/files/%2e%2e/%2e%2e/%2e%2e/evil.dll." + md5 + ".zip"
        << "12"
        << "";
    // What remains after the length of the base is ../../evil/ and the name, which from the
    // staging directory leads into the scratch directory.
    QTest::newRow("dot-dot in the update URL: refused")
        << b << "http://h/download/update/../../evil/ZEVUpdate.exe." + md5 + ".zip"
        << ""
        << "";
}

void TestStaging::stagedPath()
{
    QFETCH(QString, base);
    QFETCH(QString, request);
    QFETCH(QString, release);
    QFETCH(QString, staged);
    Scratch scratch;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    aim(probe, scratch, base, request, release);

    const bool created = updater.createUpdateFile();
    if (staged.isEmpty()) {
        QVERIFY(!created);
        QCOMPARE(probe.downloadFile(), nullptr);
        // A refusal must leave no file anywhere in the scratch directory, not just none in the
        // staging directory.
        QVERIFY(tree(scratch.dir.path()).isEmpty());
        return;
    }
    QVERIFY(created);
    // Cleaned before comparing, as only the place matters and not how the path is spelled.
    QCOMPARE(QDir::cleanPath(probe.current().stagedPath), scratch.staging() + '/' + staged);
    if (probe.current().kind == Request::ListedPackage) {
        // Its file waits for the reply's headers: a short body is held.
        QVERIFY(probe.holdingBody());
        QCOMPARE(probe.downloadFile(), nullptr);
        QVERIFY(tree(scratch.staging()).isEmpty());
        // The directory is made at once even though the file is not, so a staged file can be
        // opened later in the middle of a transfer.
        QVERIFY(QFileInfo(QFileInfo(probe.current().stagedPath).path()).isDir());
        return;
    }
    QVERIFY(probe.downloadFile()->isOpen());
    // Reading is needed as well as writing, since the body is read back through the same file.
    QVERIFY(probe.downloadFile()->isWritable() && probe.downloadFile()->isReadable());
    QCOMPARE(QDir::cleanPath(probe.downloadFile()->fileName()), scratch.staging() + '/' + staged);
    QCOMPARE(tree(scratch.staging()), QStringList{staged});
    dropFile(probe);
}

// As root nothing but an immutable directory keeps a file from being removed
// while it can still be written.
// A listed file's package and patch lie below the release under the listed
// name, where the install tool looks for them, whatever the URL decodes to.
void TestStaging::listedFileStagedByName_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << "a.dll";
    QTest::newRow("subdirectories") << "plugins/img/q.dll";
    QTest::newRow("blank and non-ASCII") << QString::fromUtf8("文档/说 明.txt");
}

void TestStaging::listedFileStagedByName()
{
    QFETCH(QString, fileName);
    Scratch scratch;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    probe.stagingDir() = scratch.staging();
    const QString md5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString from = QStringLiteral("fedcba9876543210fedcba9876543210");
    probe.fileIndex().version = "12";
    probe.fileIndex().updateUrl = "http://h/files/";
    // One entry with one patch, which gives listedRequest() something to find at index 0 for both
    // of its arguments.
    probe.fileIndex().append({fileName, "", md5}, QString(), -1, -1, FileMode::Unstated,
                             {{from, 10, QString(64, QLatin1Char('0'))}});
    probe.baseUrl() = QUrl(probe.fileIndex().updateUrl);
    const QString release = scratch.staging() + "/12/";
    // A second argument of -1 asks for the whole package; 0, as below, asks for the entry's first
    // patch.
    QCOMPARE(probe.listedRequest(0, -1).stagedPath,
             release + releasemodel::packageName(fileName, md5));
    QCOMPARE(probe.listedRequest(0, 0).stagedPath,
             release + filepatches::patchName(fileName, from, md5));
    // The way back: from the staged package, the unpacked file is found under the listed name,
    // with its directories and without digest or suffix.
    QCOMPARE(unpackedPathOf(probe.listedRequest(0, -1).stagedPath), release + fileName);
}

void TestStaging::staleFileIsTruncated()
{
    Scratch scratch;
    const QString staged = scratch.staging() + "/config.json";
    // 100 bytes, far longer than the two written later: without truncation 98 of the old ones
    // would remain behind "{}".
    QVERIFY(writeFile(staged, QByteArray(100, 'x')));
    // In an immutable directory files can be neither created nor removed, but an existing one can
    // still be written. Success therefore means that the old file was reused. Setting the
    // attribute takes privileges and a file system that knows it, hence the skip.
    if (QProcess::execute("chattr", {"+i", scratch.staging()}) != 0)
        QSKIP("cannot make a directory immutable here");
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    aim(probe, scratch, "http://h/u/", "http://h/u/config.json", "");
    // Kept for later instead of being checked here, because a failing check would return with the
    // directory still immutable.
    const bool created = updater.createUpdateFile();
    if (created)
        probe.downloadFile()->write("{}");
    dropFile(probe);
    // Lifted before any check that can end the test, or the scratch directory could not be
    // removed.
    QProcess::execute("chattr", {"-i", scratch.staging()});
    QVERIFY(created);
    QCOMPARE(readFile(staged), QByteArray("{}"));
}

void TestStaging::extract_data()
{
    QTest::addColumn<QString>("fileName"); // as the file index lists it
    QTest::addColumn<QString>("digest");
    QTest::addColumn<QVector<ZipMember>>("members");
    QTest::addColumn<bool>("unpacked");
    QTest::addColumn<bool>("held"); // the body held in memory, else in the staged file
    const QByteArray payload = "new contents\n";
    for (const bool held : {true, false}) {
        // Gives each case its own row name for the two ways a body arrives. newRow() returns a
        // reference, which a lambda with a deduced return type would turn into a copy, so a
        // pointer is handed back.
        const auto row = [held](const char *name) {
            return &QTest::newRow(qPrintable(QString(name) + (held ? " (held)" : " (file)")));
        };
        *row("plain") << "b.dat" << md5 << QVector<ZipMember>{{"b.dat", payload}} << true << held;
        *row("subdirectories") << "sub/dir/b.dat" << md5 << QVector<ZipMember>{{"b.dat", payload}}
                               << true << held;
        *row("hostile members beside the expected one")
            << "b.dat" << md5
            << QVector<ZipMember>{{"../../../evil", "x"},
                                  {"/tmp/zev-evil-absolute", "x"},
                                  {"a/../../../evil2", "x"},
                                  {"b.dat", payload}}
            << true << held;
        *row("other member name") << "b.dat" << md5 << QVector<ZipMember>{{"c.dat", payload}}
                                  << false << held;
        *row("member under a directory")
            << "b.dat" << md5 << QVector<ZipMember>{{"x/b.dat", payload}} << false << held;
        *row("member is a link") << "b.dat" << md5
                                 << QVector<ZipMember>{{"b.dat", "/etc/passwd", true}} << false
                                 << held;
        *row("digest of another length")
            << "b.dat" << md5.left(31) << QVector<ZipMember>{{"b.dat", payload}} << false << held;
        *row("not a zip") << "b.dat" << md5 << QVector<ZipMember>{} << false << held;
    }
}

void TestStaging::extract()
{
    QFETCH(QString, fileName);
    QFETCH(QString, digest);
    QFETCH(QVector<ZipMember>, members);
    QFETCH(bool, unpacked);
    QFETCH(bool, held);
    Scratch scratch;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    const QString base = "http://h/files/";
    aim(probe, scratch, base, base + fileName + '.' + digest + ".zip", "12");
    QVERIFY(updater.createUpdateFile());
    // What the transfer would have written.
    const QString zipPath = scratch.dir.path() + "/package.zip";
    // An empty member list stands for a body that is no archive at all, such as an error page.
    if (members.isEmpty())
        QVERIFY(writeFile(zipPath, "<html>404</html>"));
    else
        QVERIFY(writeZip(zipPath, members));
    arrive(probe, readFile(zipPath), held);
    // The archive was built inside the scratch directory and would otherwise show up in the
    // listings below.
    QFile::remove(zipPath);

    QCOMPARE(updater.extractUpdateFile(), unpacked);
    const QString target = "12/" + fileName;
    // On success the download file is the unpacked one, open and positioned at its start. The
    // listing holds it alone: neither the package nor any other member was left behind.
    if (unpacked) {
        QVERIFY(probe.downloadFile() && probe.downloadFile()->isOpen());
        QCOMPARE(probe.downloadFile()->fileName(), scratch.staging() + '/' + target);
        QCOMPARE(probe.downloadFile()->readAll(), QByteArray("new contents\n"));
        QCOMPARE(tree(scratch.dir.path()), QStringList{"home/ZEVUpdate/" + target});
    } else {
        QCOMPARE(probe.downloadFile(), nullptr);
        QVERIFY(tree(scratch.dir.path()).isEmpty()); // the zip is removed too
    }
    // The absolute member name lies outside the scratch directory, where tree() cannot see it.
    QVERIFY(!QFile::exists("/tmp/zev-evil-absolute"));
    dropFile(probe);
}

void TestStaging::earlierCopyIsDigestedWhenNothingUnpacks()
{
    Scratch scratch;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    aim(probe, scratch, "http://h/f/", "http://h/f/a.dll." + md5 + ".zip", "12");
    QVERIFY(writeFile(scratch.staging() + "/12/a.dll", "earlier"));
    QVERIFY(updater.createUpdateFile());
    arrive(probe, "damaged", true);
    // True although nothing was unpacked: it says that a file is open at the target, not that the
    // package was good. Here that is the earlier copy, whose contents are still to be checked
    // against the digest.
    QVERIFY(updater.extractUpdateFile());
    QCOMPARE(probe.downloadFile()->readAll(), QByteArray("earlier"));
    dropFile(probe);
    QCOMPARE(tree(scratch.staging()), QStringList{"12/a.dll"});
}

void TestStaging::linkAtTargetIsNotWrittenThrough()
{
    Scratch scratch;
    const QString outside = scratch.dir.path() + "/outside.txt";
    QVERIFY(writeFile(outside, "keep"));
    QDir().mkpath(scratch.staging() + "/12");
    // The target already exists as a link to a file outside the staging directory. Opening it for
    // writing would follow the link and overwrite that file.
    QVERIFY(QFile::link(outside, scratch.staging() + "/12/a.dll"));
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    aim(probe, scratch, "http://h/f/", "http://h/f/a.dll." + md5 + ".zip", "12");
    QVERIFY(updater.createUpdateFile());
    const QString zipPath = scratch.dir.path() + "/package.zip";
    QVERIFY(writeZip(zipPath, {{"a.dll", "new"}}));
    arrive(probe, readFile(zipPath), true);
    QFile::remove(zipPath);
    QVERIFY(updater.extractUpdateFile());
    QCOMPARE(probe.downloadFile()->readAll(), QByteArray("new"));
    dropFile(probe);
    QCOMPARE(readFile(outside), QByteArray("keep"));
    // The link was replaced by a plain file, not merely left with the right contents behind it.
    QVERIFY(!QFileInfo(scratch.staging() + "/12/a.dll").isSymLink());
}

QTEST_GUILESS_MAIN(TestStaging)
#include "tst_staging.moc"
