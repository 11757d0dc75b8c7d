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

// The ticket that names a report: in root's folder one per account, in the
// account's own folder one per channel.
QString rootTicket(const platform::IpcPlace &place)
{
    return place.rootFolder + QString("/%1-%2.id").arg(place.uid).arg(resultchannel::key);
}

QString ownTicket(const platform::IpcPlace &place)
{
    return place.folder + QLatin1Char('/') + resultchannel::key + QStringLiteral(".id");
}

int ticketId(const QString &ticket)
{
    return QString::fromLatin1(readFile(ticket)).section(' ', 0, 0).toInt();
}

// A ticket naming segment `id` as it is now.
bool plantTicket(const QString &ticket, int id)
{
    shmid_ds ds{};
    return ::shmctl(id, IPC_STAT, &ds) == 0
           && writeFile(ticket, QByteArray::number(id) + ' ' + QByteArray::number(qint64(ds.shm_ctime)))
           && QFile::setPermissions(ticket, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A segment with the channel's payload for `text`, made by this process.
int makeSegment(const QString &text, int mode)
{
    const QByteArray payload = resultchannel::encode(text);
    const int id = ::shmget(IPC_PRIVATE, size_t(payload.size()), IPC_CREAT | IPC_EXCL | mode);
    if (id < 0)
        return -1;
    void *view = ::shmat(id, nullptr, 0);
    if (view == reinterpret_cast<void *>(-1))
        return -1;
    std::memcpy(view, payload.constData(), size_t(payload.size()));
    return ::shmdt(view) == 0 ? id : -1;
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

private:
    static QString helper() { return binDir() + QStringLiteral("/zev_channelhelper"); }
    QStringList placeArguments() const
    {
        return {place_.folder, place_.rootFolder, QString::number(place_.uid),
                QString::number(place_.gid)};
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
    place_.rootFolder = dir_->filePath("root");
    place_.uid = ::getuid();
    place_.gid = ::getgid();
}

void TestResultChannel::cleanup()
{
    // A report a row left (a killed writer's) goes with its ticket.
    for (const QString &ticket : {ownTicket(place_), rootTicket(place_)}) {
        if (QFile::exists(ticket))
            ::shmctl(ticketId(ticket), IPC_RMID, nullptr);
    }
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
    QVERIFY(!QFileInfo::exists(place_.rootFolder));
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
    // Named in root's folder, made by root, handed to the user alone.
    const platform::IpcPlace userPlace = platform::ipcPlaceOf(uid, throwAwayGid());
    QVERIFY(!QFileInfo::exists(ownTicket(userPlace)));
    QCOMPARE(QFileInfo(rootTicket(userPlace)).ownerId(), 0u);
    const int id = ticketId(rootTicket(userPlace));
    shmid_ds ds{};
    QVERIFY(::shmctl(id, IPC_STAT, &ds) == 0);
    QCOMPARE(ds.shm_perm.cuid, uid_t(0));
    QCOMPARE(ds.shm_perm.uid, uid_t(uid));
    QCOMPARE(ds.shm_perm.mode & 0777, 0600);

    // Root reads the user's channel as the user's own processes do.
    QCOMPARE(resultchannel::readInstallResult(0, userPlace), QString("succ"));

    QProcess stranger;
    stranger.setProcessEnvironment(readerEnv);
    stranger.start("runuser", {"-u", "nobody", "--", program.path(), "read", "300", "0",
                               userPlace.folder, userPlace.rootFolder, QString::number(uid)});
    QVERIFY(stranger.waitForFinished(30000));
    QCOMPARE(stranger.exitCode(), 1);
    QCOMPARE(stranger.readAllStandardOutput(), QByteArray());
    QVERIFY2(writer.state() == QProcess::Running, "the report ended before the stranger's read");

    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(rootTicket(userPlace)));
    QVERIFY(::shmctl(id, IPC_STAT, &ds) != 0);
}

enum class Threat {
    ForeignSegment,  // the account's ticket names a segment another account made
    WritableSegment, // one of root's, but others may write it
    TicketLink,      // the ticket is a link to a ticket elsewhere
    ForeignTicket,   // the ticket belongs to another account
    ForeignFolder,   // the account's folder belongs to another account
    OpenFolder,      // the account's folder may be written by everyone
    OpenRootFolder,  // root's folder may be written by everyone
    SquattedKeys,    // another account holds segments at every key of the old scheme
    ExhaustedIds,    // another account holds every segment the system allows
};
Q_DECLARE_METATYPE(Threat)

void TestResultChannel::othersCannotForgeOrFreeze_data()
{
    QTest::addColumn<Threat>("threat");
    QTest::addColumn<bool>("writes");
    QTest::newRow("planted foreign segment") << Threat::ForeignSegment << true;
    QTest::newRow("segment writable by others") << Threat::WritableSegment << true;
    QTest::newRow("ticket swapped for a link") << Threat::TicketLink << true;
    QTest::newRow("ticket of another account") << Threat::ForeignTicket << true;
    QTest::newRow("folder of another account") << Threat::ForeignFolder << true;
    QTest::newRow("folder open to everyone") << Threat::OpenFolder << true;
    QTest::newRow("root's folder open to everyone") << Threat::OpenRootFolder << false;
    QTest::newRow("keys squatted by another account") << Threat::SquattedKeys << true;
    QTest::newRow("segment ids used up by another account") << Threat::ExhaustedIds << true;
}

// Whatever another account plants, the reader sees no report that root or
// the user did not make, and root's writer either reports (through its own
// folder, which nobody else can take) or refuses at once; neither hangs.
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
    QVERIFY(QDir().mkpath(place_.folder) && QDir().mkpath(place_.rootFolder));
    QVERIFY(QFile::setPermissions(place_.folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ExeOwner));
    const QByteArray folder = QFile::encodeName(place_.folder);
    const QByteArray ticket = QFile::encodeName(ownTicket(place_));
    const auto plantAsStranger = [&](int mode) {
        QByteArray id;
        const int status = runHelper("runuser", {"-u", throwAwayUser, "--", program.path(), "plant",
                                                 "0", "succ", QString::number(mode, 8)},
                                     &id);
        return status == 0 ? id.toInt() : -1;
    };

    QList<int> planted;
    switch (threat) {
    case Threat::ForeignSegment:
        planted << plantAsStranger(0644);
        QVERIFY(plantTicket(ownTicket(place_), planted.last()));
        break;
    case Threat::WritableSegment:
        planted << makeSegment("succ", 0622);
        QVERIFY(plantTicket(ownTicket(place_), planted.last()));
        break;
    case Threat::TicketLink: {
        planted << makeSegment("succ", 0600);
        const QString elsewhere = dir_->filePath("elsewhere.id");
        QVERIFY(plantTicket(elsewhere, planted.last()));
        QVERIFY(QFile::link(elsewhere, ownTicket(place_)));
        break;
    }
    case Threat::ForeignTicket:
        planted << makeSegment("succ", 0600);
        QVERIFY(plantTicket(ownTicket(place_), planted.last()));
        QVERIFY(::chown(ticket.constData(), uid, uid) == 0);
        break;
    case Threat::ForeignFolder:
        planted << makeSegment("succ", 0600);
        QVERIFY(plantTicket(ownTicket(place_), planted.last()));
        QVERIFY(::chown(folder.constData(), uid, uid) == 0);
        break;
    case Threat::OpenFolder:
        planted << makeSegment("succ", 0600);
        QVERIFY(plantTicket(ownTicket(place_), planted.last()));
        QVERIFY(::chmod(folder.constData(), 0777) == 0);
        break;
    case Threat::OpenRootFolder:
        QVERIFY(::chmod(QFile::encodeName(place_.rootFolder).constData(), 0777) == 0);
        break;
    case Threat::SquattedKeys: {
        // What the channel's key files once gave: 16 bits of an inode, 8 of
        // the device, a project id. A few thousand of them cost nothing now.
        struct stat st {};
        QVERIFY(::stat(folder.constData(), &st) == 0);
        for (const int project : {'Q', 'S'}) {
            for (uint inode = 0; inode < 64; ++inode) {
                const key_t key = key_t(((st.st_ino + inode) & 0xffff) | ((st.st_dev & 0xff) << 16)
                                        | (uint(project) << 24));
                runHelper("runuser", {"-u", throwAwayUser, "--", program.path(), "plant",
                                      QString::number(key), "succ", "666"});
            }
        }
        break;
    }
    case Threat::ExhaustedIds: {
        // In this test's own IPC namespace when it has one; the segments go
        // again below either way.
        QByteArray ids;
        QCOMPARE(runHelper("runuser", {"-u", throwAwayUser, "--", program.path(), "exhaust"}, &ids), 0);
        for (const QByteArray &id : ids.split('\n'))
            planted << id.toInt();
        qInfo("another account holds %d segments, all there are", int(planted.size()));
        break;
    }
    }

    QCOMPARE(resultchannel::readInstallResult(0, place_), QString());
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(runHelper(helper(), QStringList{"write", "fail", "0"} + placeArguments()),
             writes ? 0 : 1);
    qInfo("the writer returned after %lld ms", elapsed.elapsed());
    const struct Free
    {
        QList<int> &ids;
        ~Free()
        {
            for (const int id : qAsConst(ids))
                ::shmctl(id, IPC_RMID, nullptr);
        }
    } freeWhenDone{planted};
    // The ids stay used up while the report is made and read.
    if (threat != Threat::ExhaustedIds) {
        for (const int id : qAsConst(planted))
            ::shmctl(id, IPC_RMID, nullptr);
        planted.clear();
    }
    if (writes) {
        // A report held long enough to be read reaches the user.
        Writer writer(place_, resultchannel::encode("succ"), 1500);
        QVERIFY(waitFor([&] { return resultchannel::readInstallResult(0, place_) == "succ"; }));
        QVERIFY(writer.join());
    }
}

QTEST_GUILESS_MAIN(TestResultChannel)
#include "tst_resultchannel.moc"
