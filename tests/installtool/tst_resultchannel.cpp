// The result channel: its bytes, what the reader accepts, a segment that is
// held or abandoned, and the channel between an elevated writer and the
// unelevated user it works for.
#include "ipcowner.h"
#include "resultchannel.h"
#include "testsupport.h"
#include "toolfixture.h"

#include <QSharedMemory>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <sys/ipc.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using toolfixture::isolateResultChannel;

namespace {

// Joins on every way out, also when a failed check returns early.
class Writer
{
public:
    Writer(const QString &text, int holdMs)
        : thread_(
              [this, text, holdMs] { written_ = resultchannel::writeInstallResult(text, holdMs); })
    {
    }
    ~Writer() { join(); }
    bool join()
    {
        if (thread_.joinable())
            thread_.join();
        return written_;
    }

private:
    bool written_ = false;
    std::thread thread_;
};

} // namespace

class TestResultChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reportBytes_data();
    void reportBytes();
    void readerDecodes_data();
    void readerDecodes();
    void readerCreatesNothing();
    void heldSegmentTakesNoReport();
    void abandonedSegmentIsCleared();
    void bothSidesIgnoreTmpdir();
    void elevatedWriterUnelevatedReader();
    void plantedKeyFileIsRefused();

private:
    static QString helper() { return binDir() + QStringLiteral("/zev_channelhelper"); }
    static QString segmentKeyFile()
    {
        const platform::IpcKeyFolderPin pin;
        return QSharedMemory(resultchannel::key).nativeKey();
    }
};

void TestResultChannel::initTestCase()
{
    if (!isolateResultChannel())
        qInfo("sharing the result channel with the rest of the machine");
}

void TestResultChannel::reportBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("succ") << "succ" << QByteArray::fromHex("000000080073007500630063");
    QTest::newRow("fail") << "fail" << QByteArray::fromHex("0000000800660061006900 6C");
}

// Exactly the encoded text, 12 bytes, for as long as the writer holds it.
void TestResultChannel::reportBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(resultchannel::encode(text), bytes);

    Writer writer(text, 1500);
    QByteArray seen;
    QVERIFY(waitFor([&] {
        const platform::IpcKeyFolderPin pin;
        QSharedMemory segment(resultchannel::key);
        if (!segment.attach(QSharedMemory::ReadOnly))
            return false;
        seen = QByteArray(static_cast<const char *>(segment.constData()), segment.size());
        return !seen.startsWith(QByteArray(4, '\0')); // not yet filled
    }));
    QCOMPARE(seen, bytes);
    QCOMPARE(resultchannel::readInstallResult(), text);
    QVERIFY(writer.join());
    QCOMPARE(resultchannel::readInstallResult(), QString());
}

void TestResultChannel::readerDecodes_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");
    const QByteArray succ = QByteArray::fromHex("000000080073007500630063");
    QTest::newRow("zero padded") << succ + QByteArray(52, '\0') << "succ";
    QTest::newRow("page of padding")
        << resultchannel::encode("fail") + QByteArray(4084, '\0') << "fail";
    QTest::newRow("other text") << resultchannel::encode("Succ") << "Succ";
    QTest::newRow("three bytes") << QByteArray::fromHex("000000") << "";
    QTest::newRow("zero length") << QByteArray(16, '\0') << "";
    QTest::newRow("null text") << QByteArray::fromHex("ffffffff0000") << "";
    QTest::newRow("length past the end") << QByteArray::fromHex("0000100000730075") << "";
    QTest::newRow("huge length") << QByteArray::fromHex("fffffffe0073") << "";
    QTest::newRow("odd length") << QByteArray::fromHex("00000003007300") << "";
}

void TestResultChannel::readerDecodes()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, text);
    const platform::IpcKeyFolderPin pin;
    QSharedMemory segment(resultchannel::key);
    QVERIFY2(segment.create(content.size()), qPrintable(segment.errorString()));
    std::memcpy(segment.data(), content.constData(), size_t(content.size()));
    QCOMPARE(resultchannel::readInstallResult(), text);
    QCOMPARE(QByteArray(static_cast<const char *>(segment.constData()), content.size()), content);
}

// The updater polls long before the tool reports; its reads leave nothing.
void TestResultChannel::readerCreatesNothing()
{
    QCOMPARE(resultchannel::readInstallResult(), QString());
    QVERIFY(!QFile::exists(segmentKeyFile()));
}

void TestResultChannel::heldSegmentTakesNoReport()
{
    const platform::IpcKeyFolderPin pin;
    QSharedMemory other(resultchannel::key);
    QVERIFY(other.create(32));
    QVERIFY(!resultchannel::writeInstallResult("succ", 60000));
    QCOMPARE(resultchannel::readInstallResult(), QString());
}

// A tool killed during its hold leaves the segment with nobody attached; the
// next tool's report must still get through.
void TestResultChannel::abandonedSegmentIsCleared()
{
    QProcess killed;
    killed.start(helper(), {"write", "succ", "60000"});
    QVERIFY(waitFor([] { return resultchannel::readInstallResult() == "succ"; }));
    ::kill(pid_t(killed.processId()), SIGKILL);
    QVERIFY(killed.waitForFinished());
    QVERIFY(QFile::exists(segmentKeyFile()));

    Writer writer("fail", 1000);
    QVERIFY(waitFor([] { return resultchannel::readInstallResult() == "fail"; }));
    QVERIFY(writer.join());
}

// pkexec drops TMPDIR and the updater may have any: the key files must not
// depend on it.
void TestResultChannel::bothSidesIgnoreTmpdir()
{
    Sandbox sandbox;
    QDir(sandbox.path()).mkpath("writer-tmp");
    QDir(sandbox.path()).mkpath("reader-tmp");
    QProcessEnvironment writerEnv = sandbox.environment();
    writerEnv.insert("TMPDIR", sandbox.path("writer-tmp"));
    QProcessEnvironment readerEnv = sandbox.environment();
    readerEnv.insert("TMPDIR", sandbox.path("reader-tmp"));

    QProcess writer, reader;
    writer.setProcessEnvironment(writerEnv);
    reader.setProcessEnvironment(readerEnv);
    writer.start(helper(), {"write", "succ", "3000"});
    reader.start(helper(), {"read", "20000"});
    QVERIFY(reader.waitForFinished(30000));
    QCOMPARE(reader.exitCode(), 0);
    QCOMPARE(reader.readAllStandardOutput(), QByteArray("succ\n"));
    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY(QDir(sandbox.path("writer-tmp")).isEmpty());
    QVERIFY(QDir(sandbox.path("reader-tmp")).isEmpty());
}

namespace {

const char throwAwayUser[] = "zevtest";

bool runCommand(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    const bool ok = process.waitForFinished(30000) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output)
        *output = process.readAllStandardOutput().trimmed();
    return ok;
}

// The shm row with this System V key in /proc/sysvipc/shm: owner uid and mode.
bool segmentOwner(key_t key, uint *uid, QString *mode)
{
    QFile table(QStringLiteral("/proc/sysvipc/shm"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    table.readLine(); // header
    while (!table.atEnd()) {
        const QList<QByteArray> columns = table.readLine().simplified().split(' ');
        if (columns.size() > 8 && columns.at(0).toLongLong() == key) {
            *mode = QString::fromLatin1(columns.at(2));
            *uid = columns.at(7).toUInt();
            return true;
        }
    }
    return false;
}

} // namespace

namespace {

// The uid of the throw-away account, made when missing; 0 when that fails.
uint throwAwayUid()
{
    if (!runCommand("id", {"-u", throwAwayUser}))
        runCommand("useradd",
                   {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", throwAwayUser});
    QByteArray uidText;
    return runCommand("id", {"-u", throwAwayUser}, &uidText) ? uidText.toUInt() : 0;
}

QProcessEnvironment elevatedEnvironment(uint uid)
{
    QProcessEnvironment env;
    env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    env.insert("HOME", "/root");
    env.insert("PKEXEC_UID", QString::number(uid));
    return env;
}

} // namespace

// The tool runs as root with the invoking user's id in PKEXEC_UID; the
// updater runs as that user. The user reads the report, nobody else can.
void TestResultChannel::elevatedWriterUnelevatedReader()
{
    if (::geteuid() != 0)
        QSKIP("needs root: creates the throw-away account zevtest and writes on its behalf");
    const uint uid = throwAwayUid();
    QVERIFY(uid != 0);

    // The build tree may be closed to other accounts.
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                  QFileDevice::ExeOther));
    const QString program = dir.filePath("zev_channelhelper");
    QVERIFY(copyExecutable(helper(), program));

    const QProcessEnvironment writerEnv = elevatedEnvironment(uid);
    QProcessEnvironment readerEnv;
    readerEnv.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    readerEnv.insert("TMPDIR", "/var/tmp");

    QProcess writer;
    writer.setProcessEnvironment(writerEnv);
    writer.start(program, {"write", "succ", "8000"});
    QVERIFY(writer.waitForStarted());
    QProcess reader;
    reader.setProcessEnvironment(readerEnv);
    reader.start("runuser", {"-u", throwAwayUser, "--", program, "read", "20000"});
    QVERIFY(reader.waitForFinished(30000));
    QCOMPARE(reader.readAllStandardOutput(), QByteArray("succ\n"));
    QCOMPARE(reader.exitCode(), 0);

    QVERIFY(writer.state() == QProcess::Running);
    const QString keyFile = segmentKeyFile();
    QCOMPARE(QFileInfo(keyFile).ownerId(), uid);
    uint owner = 0;
    QString mode;
    QVERIFY(segmentOwner(::ftok(QFile::encodeName(keyFile).constData(), 'Q'), &owner, &mode));
    QCOMPARE(owner, uid);
    QCOMPARE(mode, QStringLiteral("600"));

    QProcess stranger;
    stranger.setProcessEnvironment(readerEnv);
    stranger.start("runuser", {"-u", "nobody", "--", program, "read", "300"});
    QVERIFY(stranger.waitForFinished(30000));
    QCOMPARE(stranger.exitCode(), 1);
    QCOMPARE(stranger.readAllStandardOutput(), QByteArray());
    QVERIFY2(writer.state() == QProcess::Running, "the report ended before the stranger's read");

    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY(!QFile::exists(keyFile));
}

// A key file that a third account put in place first would let that account
// swap the channel under the user: the elevated writer reports nothing then.
void TestResultChannel::plantedKeyFileIsRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root: writes on behalf of the throw-away account zevtest");
    const uint uid = throwAwayUid();
    QVERIFY(uid != 0);
    const QString keyFile = segmentKeyFile();
    QVERIFY(!QFile::exists(keyFile));
    QVERIFY(writeFile(keyFile, QByteArray()));
    const struct Remove
    {
        QString path;
        ~Remove() { QFile::remove(path); }
    } removeLater{keyFile};
    const uint nobody = 65534;
    QVERIFY(::chown(QFile::encodeName(keyFile).constData(), nobody, nobody) == 0);

    QProcess writer;
    writer.setProcessEnvironment(elevatedEnvironment(uid));
    writer.start(helper(), {"write", "succ", "3000"});
    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 1);
    QVERIFY(QFileInfo(keyFile).ownerId() != uid); // gone with the segment, or still nobody's
    QCOMPARE(resultchannel::readInstallResult(), QString());
}

QTEST_GUILESS_MAIN(TestResultChannel)
#include "tst_resultchannel.moc"
