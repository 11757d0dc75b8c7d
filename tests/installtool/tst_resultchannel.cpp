// The result channel: its bytes, what the reader accepts, a segment that is
// held or abandoned, the channel between an elevated writer and the
// unelevated user it works for, and what another account can do to it.
#include "resultchannel.h"
#include "sharedsegment.h"
#include "sharedsegment_p.h"
#include "testsupport.h"
#include "toolfixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using toolfixture::isolateResultChannel;

namespace {

constexpr int lockWait = 2000;

// Holds raw bytes on the channel from a thread; joins on every way out, also
// when a failed check returns early.
class Writer
{
public:
    Writer(const platform::IpcPlace &place, const QByteArray &bytes, int holdMs)
        : thread_([this, place, bytes, holdMs] {
              written_ = platform::holdSharedBytes(place, resultchannel::key, bytes, holdMs,
                                                   lockWait) == platform::SegmentOutcome::Done;
          })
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

QByteArray rawSegment(const platform::IpcPlace &place)
{
    return platform::readSharedBytes(place, resultchannel::key, 0, lockWait, 1 << 20);
}

const char throwAwayUser[] = "zevtest";

// The throw-away account's uid, made when missing; 0 when that fails.
uint throwAwayUid()
{
    toolfixture::ThrowAwayAccount account;
    return toolfixture::throwAwayAccount(account) ? account.uid : 0;
}

uint throwAwayGid()
{
    toolfixture::ThrowAwayAccount account;
    return toolfixture::throwAwayAccount(account) ? account.gid : 0;
}

QProcessEnvironment plainEnvironment()
{
    QProcessEnvironment env;
    env.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    return env;
}

QProcessEnvironment elevatedEnvironment(uint uid)
{
    QProcessEnvironment env = plainEnvironment();
    env.insert("HOME", "/root");
    env.insert("PKEXEC_UID", QString::number(uid));
    return env;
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

key_t keyOf(const QString &keyFile, int projectId)
{
    return ::ftok(QFile::encodeName(keyFile).constData(), projectId);
}

// A segment with the channel's payload for `text`, made by this process.
bool makeSegment(key_t key, const QString &text, int mode)
{
    const QByteArray payload = resultchannel::encode(text);
    const int id = ::shmget(key, size_t(payload.size()), IPC_CREAT | IPC_EXCL | mode);
    if (id < 0)
        return false;
    void *view = ::shmat(id, nullptr, 0);
    if (view == reinterpret_cast<void *>(-1))
        return false;
    std::memcpy(view, payload.constData(), size_t(payload.size()));
    return ::shmdt(view) == 0;
}

// Objects left by a row would meet the next one: key files of fresh folders
// may get the same inode numbers.
void removeObjects(key_t segmentKey, key_t lockKey)
{
    const int segment = ::shmget(segmentKey, 0, 0);
    if (segment >= 0)
        ::shmctl(segment, IPC_RMID, nullptr);
    const int lock = ::semget(lockKey, 0, 0);
    if (lock >= 0)
        ::semctl(lock, 0, IPC_RMID);
}

// A copy of the helper that other accounts may run: the build tree may be
// closed to them.
class SharedHelper
{
public:
    SharedHelper()
    {
        ok_ =
            QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                   QFileDevice::ExeOther) &&
            copyExecutable(binDir() + QStringLiteral("/zev_channelhelper"), path());
    }
    bool isValid() const { return ok_; }
    QString path() const { return dir_.filePath("zev_channelhelper"); }

private:
    QTemporaryDir dir_;
    bool ok_ = false;
};

int runHelper(const QString &program, const QStringList &arguments, QByteArray *output = nullptr,
              const QProcessEnvironment &env = plainEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAllStandardOutput().trimmed();
    return process.exitCode();
}

} // namespace

class TestResultChannel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void reportBytes_data();
    void reportBytes();
    void readerDecodes_data();
    void readerDecodes();
    void readerCreatesNothing();
    void heldSegmentTakesNoReport();
    void abandonedSegmentIsCleared();
    void bothSidesIgnoreTmpdir();
    void elevatedWriterUnelevatedReader();
    void othersCannotForgeOrFreeze_data();
    void othersCannotForgeOrFreeze();
    void heldLockCostsTheReaderOnePoll();

private:
    static QString helper() { return binDir() + QStringLiteral("/zev_channelhelper"); }
    QString keyFile() const { return place_.folder + QLatin1Char('/') + resultchannel::key; }
    QStringList placeArguments() const
    {
        return {place_.folder, QString::number(place_.uid), QString::number(place_.gid)};
    }

    QScopedPointer<QTemporaryDir> dir_;
    platform::IpcPlace place_;
};

void TestResultChannel::initTestCase()
{
    if (!isolateResultChannel())
        qInfo("sharing the result channel with the rest of the machine");
}

// Every test but the ones across accounts has a channel place of its own.
void TestResultChannel::init()
{
    dir_.reset(new QTemporaryDir);
    QVERIFY(dir_->isValid());
    place_ = platform::IpcPlace();
    place_.folder = dir_->filePath("channel");
    place_.uid = ::getuid();
    place_.gid = ::getgid();
}

void TestResultChannel::cleanup()
{
    if (QFile::exists(keyFile()))
        removeObjects(keyOf(keyFile(), zev::native::segmentProjectId),
                      keyOf(keyFile(), zev::native::lockProjectId));
    dir_.reset();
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

    bool written = false;
    std::thread writer([&] { written = resultchannel::writeInstallResult(text, 1500, place_); });
    QByteArray seen;
    QVERIFY(waitFor([&] { return !(seen = rawSegment(place_)).isEmpty(); }));
    QCOMPARE(seen, bytes);
    QCOMPARE(resultchannel::readInstallResult(0, place_), text);
    writer.join();
    QVERIFY(written);
    QCOMPARE(resultchannel::readInstallResult(0, place_), QString());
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
    Writer writer(place_, content, 1000);
    QVERIFY(waitFor([&] { return rawSegment(place_) == content; }));
    QCOMPARE(resultchannel::readInstallResult(0, place_), text);
    QVERIFY(writer.join());
}

// The updater polls long before the tool reports; its reads leave nothing.
void TestResultChannel::readerCreatesNothing()
{
    QCOMPARE(resultchannel::readInstallResult(0, place_), QString());
    QVERIFY(!QFileInfo::exists(place_.folder));
}

void TestResultChannel::heldSegmentTakesNoReport()
{
    Writer other(place_, resultchannel::encode("fail"), 3000);
    QVERIFY(waitFor([&] { return !rawSegment(place_).isEmpty(); }));
    QVERIFY(!resultchannel::writeInstallResult("succ", 60000, place_));
    QCOMPARE(resultchannel::readInstallResult(0, place_), QString("fail"));
    QVERIFY(other.join());
}

// A tool killed during its hold leaves the segment with nobody attached; it
// is not this run's report, and the next tool's report must still get through.
void TestResultChannel::abandonedSegmentIsCleared()
{
    QProcess killed;
    killed.start(helper(), QStringList{"write", "succ", "60000"} + placeArguments());
    QVERIFY(waitFor([&] { return resultchannel::readInstallResult(0, place_) == "succ"; }));
    ::kill(pid_t(killed.processId()), SIGKILL);
    QVERIFY(killed.waitForFinished());
    const qint64 nextRun = QDateTime::currentSecsSinceEpoch() + 1;
    QCOMPARE(resultchannel::readInstallResult(0, place_), QString("succ"));
    QCOMPARE(resultchannel::readInstallResult(nextRun, place_), QString());

    Writer writer(place_, resultchannel::encode("fail"), 1000);
    QVERIFY(waitFor([&] { return resultchannel::readInstallResult(0, place_) == "fail"; }));
    QVERIFY(writer.join());
}

// pkexec drops TMPDIR and the updater may have any: the place must not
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

// The tool runs as root with the invoking user's id in PKEXEC_UID; the
// updater runs as that user. The user reads the report, nobody else can.
void TestResultChannel::elevatedWriterUnelevatedReader()
{
    if (::geteuid() != 0)
        QSKIP("needs root: creates the throw-away account zevtest and writes on its behalf");
    const uint uid = throwAwayUid();
    QVERIFY(uid != 0);
    SharedHelper program;
    QVERIFY(program.isValid());

    QProcessEnvironment readerEnv = plainEnvironment();
    readerEnv.insert("TMPDIR", "/var/tmp");

    QProcess writer;
    writer.setProcessEnvironment(elevatedEnvironment(uid));
    writer.start(program.path(), {"write", "succ", "8000"});
    QVERIFY(writer.waitForStarted());
    QProcess reader;
    reader.setProcessEnvironment(readerEnv);
    reader.start("runuser", {"-u", throwAwayUser, "--", program.path(), "read", "20000"});
    QVERIFY(reader.waitForFinished(30000));
    QCOMPARE(reader.readAllStandardOutput(), QByteArray("succ\n"));
    QCOMPARE(reader.exitCode(), 0);

    QVERIFY(writer.state() == QProcess::Running);
    const platform::IpcPlace userPlace = platform::ipcPlaceOf(uid, throwAwayGid());
    QCOMPARE(QFileInfo(userPlace.folder).ownerId(), uid);
    const QString userKeyFile = userPlace.folder + QLatin1Char('/') + resultchannel::key;
    uint owner = 0;
    QString mode;
    const key_t key = keyOf(userKeyFile, zev::native::segmentProjectId);
    QVERIFY(segmentOwner(key, &owner, &mode));
    QCOMPARE(owner, uid);
    QCOMPARE(mode, QStringLiteral("600"));

    // Root reads the user's channel as the user's own processes do.
    QCOMPARE(resultchannel::readInstallResult(0, userPlace), QString("succ"));

    QProcess stranger;
    stranger.setProcessEnvironment(readerEnv);
    stranger.start("runuser", {"-u", "nobody", "--", program.path(), "read", "300", "0",
                               userPlace.folder, QString::number(uid)});
    QVERIFY(stranger.waitForFinished(30000));
    QCOMPARE(stranger.exitCode(), 1);
    QCOMPARE(stranger.readAllStandardOutput(), QByteArray());
    QVERIFY2(writer.state() == QProcess::Running, "the report ended before the stranger's read");

    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY(!segmentOwner(key, &owner, &mode));
}

enum class Threat {
    ForeignSegment,    // another account made a segment under the channel's key
    WritableSegment,   // one of root's, but others may write it
    LockHeldForWriter, // the lock is at 0 and nobody gives it back
    KeyFileLink,       // the key file is a link to a file with a report at its key
    ForeignKeyFile,    // the key file belongs to another account
    ForeignFolder,     // the folder belongs to another account
    OpenFolder,        // the folder may be written by everyone
};
Q_DECLARE_METATYPE(Threat)

void TestResultChannel::othersCannotForgeOrFreeze_data()
{
    QTest::addColumn<Threat>("threat");
    QTest::addColumn<bool>("writes");
    QTest::newRow("planted foreign segment") << Threat::ForeignSegment << false;
    QTest::newRow("segment writable by others") << Threat::WritableSegment << false;
    QTest::newRow("lock held at 0 for the writer") << Threat::LockHeldForWriter << false;
    QTest::newRow("key file swapped for a link") << Threat::KeyFileLink << false;
    QTest::newRow("key file of another account") << Threat::ForeignKeyFile << false;
    QTest::newRow("folder of another account") << Threat::ForeignFolder << false;
    QTest::newRow("folder open to everyone") << Threat::OpenFolder << false;
}

// Whatever is found, the reader sees no report, and the writer either
// reports or gives up within its bound; neither ever hangs.
void TestResultChannel::othersCannotForgeOrFreeze()
{
    QFETCH(Threat, threat);
    QFETCH(bool, writes);
    if (::geteuid() != 0)
        QSKIP("needs root: plants objects as the throw-away account zevtest");
    const uint uid = throwAwayUid();
    QVERIFY(uid != 0);
    SharedHelper program;
    QVERIFY(program.isValid());

    // A first report makes the folder and its key file, and leaves nothing else.
    QVERIFY(resultchannel::writeInstallResult("fail", 0, place_));
    const QByteArray folder = QFile::encodeName(place_.folder);
    const QByteArray file = QFile::encodeName(keyFile());
    const key_t segmentKey = keyOf(keyFile(), zev::native::segmentProjectId);
    const key_t lockKey = keyOf(keyFile(), zev::native::lockProjectId);
    QVERIFY(segmentKey != -1);

    QString other;
    switch (threat) {
    case Threat::ForeignSegment:
        QCOMPARE(runHelper("runuser", {"-u", throwAwayUser, "--", program.path(), "plant",
                                       QString::number(segmentKey), "succ", "666"}),
                 0);
        break;
    case Threat::WritableSegment:
        QVERIFY(makeSegment(segmentKey, "succ", 0622));
        break;
    case Threat::LockHeldForWriter: {
        const int lock = ::semget(lockKey, 1, IPC_CREAT | IPC_EXCL | 0600);
        QVERIFY(lock >= 0);
        sembuf upDown[] = {{0, 1, 0}, {0, -1, 0}};
        QVERIFY(::semop(lock, upDown, 2) == 0);
        break;
    }
    case Threat::KeyFileLink:
        other = dir_->filePath("other");
        QVERIFY(writeFile(other, QByteArray()));
        QVERIFY(makeSegment(keyOf(other, zev::native::segmentProjectId), "succ", 0600));
        QVERIFY(QFile::remove(keyFile()));
        QVERIFY(QFile::link(other, keyFile()));
        break;
    case Threat::ForeignKeyFile:
        QVERIFY(makeSegment(segmentKey, "succ", 0600));
        QVERIFY(::chown(file.constData(), uid, uid) == 0);
        break;
    case Threat::ForeignFolder:
        QVERIFY(makeSegment(segmentKey, "succ", 0600));
        QVERIFY(::chown(folder.constData(), uid, uid) == 0);
        break;
    case Threat::OpenFolder:
        QVERIFY(makeSegment(segmentKey, "succ", 0600));
        QVERIFY(::chmod(folder.constData(), 0777) == 0);
        break;
    }

    QCOMPARE(resultchannel::readInstallResult(0, place_), QString());
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(runHelper(helper(), QStringList{"write", "fail", "0"} + placeArguments()),
             writes ? 0 : 1);
    qInfo("the writer returned after %lld ms", elapsed.elapsed());
    if (!other.isEmpty())
        removeObjects(keyOf(other, zev::native::segmentProjectId), -1);
}

// A lock that some process holds while the tool reports: a poll in that time
// finds nothing and returns; the next poll after its release finds the text.
void TestResultChannel::heldLockCostsTheReaderOnePoll()
{
    Writer writer(place_, resultchannel::encode("succ"), 4000);
    QVERIFY(waitFor([&] { return resultchannel::readInstallResult(0, place_) == "succ"; }));
    const int lock = ::semget(keyOf(keyFile(), zev::native::lockProjectId), 1, 0);
    QVERIFY(lock >= 0);
    sembuf down{0, -1, 0};
    QVERIFY(::semop(lock, &down, 1) == 0);
    platform::SegmentOutcome outcome = platform::SegmentOutcome::Done;
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(platform::readSharedBytes(place_, resultchannel::key, 0,
                                       resultchannel::readerLockWaitMilliseconds, 64, &outcome),
             QByteArray());
    qInfo("the poll returned after %lld ms", elapsed.elapsed());
    QCOMPARE(outcome, platform::SegmentOutcome::Busy);
    sembuf up{0, 1, 0};
    QVERIFY(::semop(lock, &up, 1) == 0);
    QCOMPARE(resultchannel::readInstallResult(0, place_), QString("succ"));
    QVERIFY(writer.join());
}

QTEST_GUILESS_MAIN(TestResultChannel)
#include "tst_resultchannel.moc"
