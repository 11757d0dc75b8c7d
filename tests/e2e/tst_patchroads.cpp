// Patches end to end: zev-publish --previous output served by a real nginx
// and fetched by the updater (with and without built-in keys). A patch that
// fits the installed file is fetched instead of the package; any failure of
// it costs one log line and the package, once.
#include "filepatches.h"
#include "nginxserver.h"
#include "outcome.h"
#include "releasesignature.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSettings>
#include <QtTest>

using namespace testsupport;

namespace {

const QString basePath = QStringLiteral("/download/update/");
const QString bigName = QStringLiteral("data/big.bin");

QString keyPath(const QString &name)
{
    return QStringLiteral(ZEV_TEST_KEYS) + '/' + name + ".key";
}

QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// A release of the wallet: a large data file changed in small places from
// release to release, and a text that changes whole (no patch is worth it).
Tree walletRelease(int release)
{
    QByteArray big = noise(3 * 1024 * 1024 + 4096, 1);
    for (int r = 2; r <= release; ++r) {
        QRandomGenerator generator(quint32(10 + r));
        for (int at = 0; at + 64 * 1024 <= big.size(); at += 64 * 1024)
            big.replace(at + int(generator.bounded(60000)), 600, noise(600, generator.generate()));
    }
    return {{bigName, big}, {"readme.txt", "Welcome to release " + QByteArray::number(release)}};
}

enum class Fault { None, Missing, Corrupt, WrongResult, Longer, OtherSigned };

using Run = ProgramRun;

// zstd's own tool makes the patch a server might hold instead of ours.
QByteArray zstdPatch(const QString &from, const QString &to, const QString &option)
{
    QProcess zstd;
    zstd.start("zstd", {"-q", "-c", option, "--patch-from=" + from, to});
    if (!zstd.waitForFinished(60000) || zstd.exitCode() != 0)
        return QByteArray();
    return zstd.readAllStandardOutput();
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestPatchRoads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void roads_data();
    void roads();

private:
    bool publish(int release, const QStringList &previous, bool sign);
    Run runUpdater() const;
    // Rewrites the served file index (and signs it again when it was signed).
    bool changeIndex(const std::function<void(QJsonObject &)> &change);
    // The format the publisher chose for the big file's patch from `fromMd5`
    // (the smaller one); the zstd frame when it listed none.
    filepatches::Format listedFormat(const QString &fromMd5) const;
    QString servedPatch(const QString &fromMd5, const QString &toMd5,
                        filepatches::Format format) const
    {
        return server->root() + basePath + filepatches::patchName(bigName, fromMd5, toMd5, format);
    }

    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<NginxServer> server;
    bool zstdTool = false;
};

void TestPatchRoads::initTestCase()
{
    zstdTool = QProcess::execute("zstd", {"--version"}) == 0;
}

bool TestPatchRoads::publish(int release, const QStringList &previous, bool sign)
{
    const QString releaseDir = sandbox->path("release-" + QString::number(release));
    if (!writeTree(releaseDir, walletRelease(release)))
        return false;
    QStringList arguments{"--release", QString::number(release), "--base-url",
                          server->url(basePath)};
    arguments << installedUpdaterOptions(sandbox->walletDir());
    for (const QString &dir : previous)
        arguments << "--previous" << dir;
    if (sign)
        arguments << "--signing-key" << keyPath("first") << "--expires"
                  << "30";
    return runPublisher(arguments + QStringList{releaseDir, server->root() + basePath},
                        sandbox->environment());
}

Run TestPatchRoads::runUpdater() const
{
    return runWalletUpdater(*sandbox, server->url(basePath), {"download"});
}

bool TestPatchRoads::changeIndex(const std::function<void(QJsonObject &)> &change)
{
    const QString path = server->root() + basePath + "file_index.json";
    QJsonObject index = QJsonDocument::fromJson(readFile(path)).object();
    change(index);
    const QByteArray bytes = QJsonDocument(index).toJson();
    if (!QFile::exists(path + ".sig"))
        return writeFile(path, bytes);
    const QByteArray key = QByteArray::fromBase64(readFile(keyPath("first")).trimmed());
    return writeFile(path, bytes) &&
           writeFile(path + ".sig", releasesignature::signatureFile(bytes, key));
}

filepatches::Format TestPatchRoads::listedFormat(const QString &fromMd5) const
{
    const QJsonObject index =
        QJsonDocument::fromJson(readFile(server->root() + basePath + "file_index.json")).object();
    for (const QJsonValue &value : index.value("file_list").toArray()) {
        const QJsonObject entry = value.toObject();
        if (entry.value("file_name").toString() != bigName)
            continue;
        QString refusal;
        const filepatches::FilePatches patches = filepatches::fromJson(
            entry.value(filepatches::memberName), entry.value("hash").toString(), refusal);
        for (const filepatches::FilePatch &patch : patches) {
            if (patch.from == fromMd5)
                return patch.format;
        }
    }
    return filepatches::Format::Zstd;
}

void TestPatchRoads::roads_data()
{
    QTest::addColumn<int>("installed"); // release of the installed big file; 0: another file
    QTest::addColumn<int>("published"); // 2: from release 1; 3: from releases 1 and 2
    QTest::addColumn<bool>("keyed");    // the updater built with the test keys, signed release
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("patchAsked");
    QTest::addColumn<bool>("packageFetched");
    QTest::addColumn<QString>("why"); // what the one fallback line says; empty: none

    QTest::newRow("patch applied") << 1 << 2 << false << Fault::None << true << false << "";
    QTest::newRow("installed file matches no patch")
        << 0 << 2 << false << Fault::None << false << true << "";
    QTest::newRow("patch missing (404)")
        << 1 << 2 << false << Fault::Missing << true << true << "transfer failed";
    QTest::newRow("corrupt patch") << 1 << 2 << false << Fault::Corrupt << true << true
                                   << "patch SHA-256 differs from its listing";
    QTest::newRow("result with another digest")
        << 1 << 2 << false << Fault::WrongResult << true << true << "result MD5 differs";
    QTest::newRow("signed, patch applied") << 1 << 2 << true << Fault::None << true << false << "";
    // Another valid patch of the same file: its length already differs
    // from the signed one, else its SHA-256 would.
    QTest::newRow("signed, patch other than the signed one")
        << 1 << 2 << true << Fault::OtherSigned << true << true << "listed";
    QTest::newRow("signed, patch longer than listed")
        << 1 << 2 << true << Fault::Longer << true << true << "longer than its listed";
    QTest::newRow("two earlier releases, from the first")
        << 1 << 3 << false << Fault::None << true << false << "";
    QTest::newRow("two earlier releases, from the second")
        << 2 << 3 << false << Fault::None << true << false << "";
}

void TestPatchRoads::roads()
{
    QFETCH(int, installed);
    QFETCH(int, published);
    QFETCH(bool, keyed);
    QFETCH(Fault, fault);
    QFETCH(bool, patchAsked);
    QFETCH(bool, packageFetched);
    QFETCH(QString, why);
    if ((fault == Fault::WrongResult || fault == Fault::OtherSigned) && !zstdTool)
        QSKIP("needs the zstd tool (scripts/deps.sh installs it)");
    sandbox = std::make_unique<Sandbox>();
    server = std::make_unique<NginxServer>();
    QVERIFY(server->start());
    const QString updater =
        keyed ? binDir() + "/keyed/ZEVUpdate.exe" : programDir() + "/ZEVUpdate.exe";
    QVERIFY(copyExecutable(updater, sandbox->walletDir() + "/ZEVUpdate.exe"));

    // The vendor's earlier releases as installed wallets: the first one
    // published as release 1's tree, then each later one with patches.
    const QString wallet1 = sandbox->path("wallet-1");
    QVERIFY(writeTree(wallet1, walletRelease(1)));
    QVERIFY(writeFile(wallet1 + "/version.ini", "[General]\nversion=1\n"));
    if (published == 3)
        QVERIFY(publish(2, {wallet1}, keyed));
    QVERIFY(publish(published,
                    published == 3 ? QStringList{wallet1, server->root() + basePath}
                                   : QStringList{wallet1},
                    keyed));

    // The user's wallet.
    const Tree target = walletRelease(published);
    const QByteArray installedBig =
        installed == 0 ? noise(1000, 99) : walletRelease(installed).value(bigName);
    QVERIFY(writeFile(sandbox->walletDir() + '/' + bigName, installedBig));
    QVERIFY(writeFile(sandbox->walletDir() + "/readme.txt", "an earlier readme"));
    QSettings(sandbox->walletDir() + "/version.ini", QSettings::IniFormat)
        .setValue("version", installed == 0 ? 1 : installed);

    const QString toMd5 = md5Hex(target.value(bigName));
    const QString fromMd5 = md5Hex(installedBig);
    // A rewritten listing names a zstd frame.
    const filepatches::Format format =
        fault == Fault::WrongResult ? filepatches::Format::Zstd : listedFormat(fromMd5);
    QString patchPath = servedPatch(fromMd5, toMd5, listedFormat(fromMd5));
    QCOMPARE(QFile::exists(patchPath), installed != 0);
    const QString patchUri = basePath + filepatches::patchName(bigName, fromMd5, toMd5, format);
    switch (fault) {
    case Fault::None:
        break;
    case Fault::Missing:
        QVERIFY(QFile::remove(patchPath));
        break;
    case Fault::Corrupt: {
        QByteArray bytes = readFile(patchPath);
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 1);
        QVERIFY(writeFile(patchPath, bytes));
        break;
    }
    case Fault::Longer:
        QVERIFY(writeFile(patchPath, readFile(patchPath) + noise(256 * 1024, 5)));
        break;
    case Fault::WrongResult:
    case Fault::OtherSigned: {
        // A well-made patch: in one case to another file (listed as it is,
        // so only its result can tell), in the other of the right file but
        // other bytes than the signed ones.
        const QString other = sandbox->path("other.bin");
        QVERIFY(writeFile(other, fault == Fault::WrongResult
                                     ? walletRelease(published + 1).value(bigName)
                                     : target.value(bigName)));
        QVERIFY(writeFile(sandbox->path("from.bin"), installedBig));
        const QByteArray patch = zstdPatch(
            sandbox->path("from.bin"), other,
            fault == Fault::WrongResult ? QStringLiteral("-3") : QStringLiteral("--no-check"));
        QVERIFY(!patch.isEmpty());
        QVERIFY(patch != readFile(patchPath));
        patchPath = servedPatch(fromMd5, toMd5, format);
        QVERIFY(writeFile(patchPath, patch));
        if (fault == Fault::WrongResult)
            QVERIFY(changeIndex([&](QJsonObject &index) {
                QJsonArray list = index.value("file_list").toArray();
                for (int i = 0; i < list.size(); ++i) {
                    QJsonObject entry = list.at(i).toObject();
                    if (entry.value("file_name").toString() != bigName)
                        continue;
                    entry.insert("patches",
                                 filepatches::toJson({{fromMd5, patch.size(), sha256Hex(patch)}}));
                    list.replace(i, entry);
                }
                index.insert("file_list", list);
            }));
        break;
    }
    }

    const Run run = runUpdater();
    QCOMPARE(run.exitCode, int(Outcome::Staged));
    const QStringList requests = server->requests();
    const QString packageUri = basePath + bigName + '.' + toMd5 + ".zip";
    QCOMPARE(requests.filter(patchUri).size(), patchAsked ? 1 : 0);
    QCOMPARE(requests.filter(packageUri).size(), packageFetched ? 1 : 0);
    QCOMPARE(requests.filter(".zst").size() + requests.filter(".zvd").size(), patchAsked ? 1 : 0);
    QCOMPARE(run.count("patch failed"), why.isEmpty() ? 0 : 1);
    if (!why.isEmpty())
        QVERIFY2(run.count(why) >= 1, run.log.right(3000));

    // Staged exactly as from the package, listed once; the patch is gone.
    const QString staged = sandbox->stagingDir() + '/' + QString::number(published) + '/';
    QCOMPARE(readFile(staged + bigName), target.value(bigName));
    QCOMPARE(readFile(staged + "readme.txt"), target.value("readme.txt"));
    const QStringList left = readTree(sandbox->stagingDir()).keys();
    QVERIFY2(left.filter(".zst").isEmpty() && left.filter(".zvd").isEmpty(),
             qPrintable(left.join(' ')));
    const QJsonArray list =
        QJsonDocument::fromJson(readFile(sandbox->stagingDir() + "/update_file_index.json"))
            .object()
            .value("file_list")
            .toArray();
    QStringList listed;
    for (const QJsonValue &entry : list)
        listed << entry.toObject().value("file_name").toString();
    QCOMPARE(listed, (QStringList{bigName, "readme.txt"}));
    QCOMPARE(QSettings(sandbox->walletDir() + "/version.ini", QSettings::IniFormat)
                 .value("version")
                 .toInt(),
             published);
}

QTEST_GUILESS_MAIN(TestPatchRoads)
#include "tst_patchroads.moc"
