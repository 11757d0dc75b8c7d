// The updater's memory while the network is faster than the rest of it.
// Staging a large package while its staging directory lies on a disk far
// slower than the network: a loop device with an ext4 file system mounted
// for synchronous writes, whose writes the I/O controller of a control
// group holds to a few MiB/s for the updater alone. The network must wait
// for the disk; the updater's peak resident memory stays small. Needs root,
// loop devices and the cgroup I/O controller (v1 blkio or v2 io); says
// which is missing when it cannot run. And large packages asked for while
// the updater is held up between a request and its read limit, as a busy
// machine may do: the limit still holds from the first byte.
#include "nginxserver.h"
#include "outcome.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

constexpr qint64 largeBytes = 40 << 20;
constexpr qint64 deviceBytes = 160 << 20;
constexpr qint64 writeBytesPerSecond = 8 << 20;
constexpr long peakRssLimitKiB = 32 * 1024;

// Runs a system tool; its output goes to the test's log when it fails.
bool runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    const QByteArray said = process.readAll();
    if (output)
        *output = said;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << program << arguments << "failed:" << said;
        return false;
    }
    return true;
}

// The slow disk: made in init(), taken apart in cleanup() whatever happened
// between, the control group last (it must be empty).
struct SlowDisk
{
    QString image;
    QString loopDevice;
    QString mountPoint;
    QString group; // the control group directory
    QString why;   // why it could not be made

    bool make(const QString &imagePath, const QString &at);
    void takeApart();
};

// Where this machine's I/O controller lets a group hold writes to a device.
struct IoController
{
    QString root;      // the hierarchy with the controller
    QString limitFile; // in a group
    QString statFile;  // bytes the group wrote, per device
    bool unified = false;
};

IoController ioController()
{
    IoController controller;
    const QByteArray controllers = readFile(QStringLiteral("/sys/fs/cgroup/cgroup.controllers"));
    if (controllers.simplified().split(' ').contains("io")) {
        controller.root = QStringLiteral("/sys/fs/cgroup");
        controller.limitFile = QStringLiteral("io.max");
        controller.statFile = QStringLiteral("io.stat");
        controller.unified = true;
    } else if (QFileInfo::exists(
                   QStringLiteral("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device"))) {
        controller.root = QStringLiteral("/sys/fs/cgroup/blkio");
        controller.limitFile = QStringLiteral("blkio.throttle.write_bps_device");
        controller.statFile = QStringLiteral("blkio.throttle.io_service_bytes");
    }
    return controller;
}

QString deviceNumbers(const QString &device)
{
    struct stat facts;
    if (::stat(QFile::encodeName(device).constData(), &facts) != 0)
        return QString();
    return QStringLiteral("%1:%2").arg(major(facts.st_rdev)).arg(minor(facts.st_rdev));
}

bool SlowDisk::make(const QString &imagePath, const QString &at)
{
    const IoController controller = ioController();
    if (controller.root.isEmpty()) {
        why = QStringLiteral("no cgroup I/O controller (v2 io or v1 blkio) to slow a device");
        return false;
    }
    for (const char *tool : {"losetup", "mkfs.ext4", "mount", "umount"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            why = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
            return false;
        }
    }
    image = imagePath;
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(deviceBytes)) {
        why = QStringLiteral("cannot make the disk image");
        return false;
    }
    file.close();
    if (!runTool(QStringLiteral("mkfs.ext4"),
                 {QStringLiteral("-q"), QStringLiteral("-F"), image})) {
        why = QStringLiteral("mkfs.ext4 could not make a file system");
        return false;
    }
    QByteArray device;
    if (!runTool(QStringLiteral("losetup"),
                 {QStringLiteral("--find"), QStringLiteral("--show"), image}, &device)) {
        why = QStringLiteral("no loop device could be set up");
        return false;
    }
    loopDevice = QString::fromLocal8Bit(device.trimmed());
    if (!QDir().mkpath(at) ||
        !runTool(QStringLiteral("mount"),
                 {QStringLiteral("-o"), QStringLiteral("sync"), loopDevice, at})) {
        why = QStringLiteral("the loop device could not be mounted");
        return false;
    }
    mountPoint = at;
    const QString numbers = deviceNumbers(loopDevice);
    group = controller.root +
            QStringLiteral("/zev-slowdisk-%1").arg(QCoreApplication::applicationPid());
    if (controller.unified)
        writeFile(controller.root + QStringLiteral("/cgroup.subtree_control"), "+io");
    if (!QDir().mkdir(group)) {
        group.clear();
        why = QStringLiteral("no control group could be made below ") + controller.root;
        return false;
    }
    const QByteArray limit =
        controller.unified ? numbers.toLatin1() + " wbps=" + QByteArray::number(writeBytesPerSecond)
                           : numbers.toLatin1() + ' ' + QByteArray::number(writeBytesPerSecond);
    QFile limitFile(group + QLatin1Char('/') + controller.limitFile);
    if (!limitFile.open(QIODevice::WriteOnly) || limitFile.write(limit + '\n') <= 0 ||
        !limitFile.flush()) {
        why = QStringLiteral("the I/O controller does not take a write limit for ") + loopDevice;
        return false;
    }
    return true;
}

void SlowDisk::takeApart()
{
    if (!mountPoint.isEmpty() && runTool(QStringLiteral("umount"), {mountPoint}))
        mountPoint.clear();
    if (!loopDevice.isEmpty() &&
        runTool(QStringLiteral("losetup"), {QStringLiteral("-d"), loopDevice}))
        loopDevice.clear();
    if (!group.isEmpty() && QDir().rmdir(group))
        group.clear();
    if (!image.isEmpty())
        QFile::remove(image);
}

// Bytes the group wrote to `device` as its controller counts them.
qint64 groupWrote(const QString &group, const QString &device)
{
    const IoController controller = ioController();
    const QString numbers = deviceNumbers(device);
    const QList<QByteArray> lines =
        readFile(group + QLatin1Char('/') + controller.statFile).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.isEmpty() || fields.first() != numbers.toLatin1())
            continue;
        if (controller.unified) {
            for (const QByteArray &field : fields) {
                if (field.startsWith("wbytes="))
                    return field.mid(7).toLongLong();
            }
        } else if (fields.size() == 3 && fields.at(1) == "Write") {
            return fields.at(2).toLongLong();
        }
    }
    return -1;
}

struct UpdaterRun
{
    int exitCode = -1;
    long peakRssKiB = -1;
    QByteArray log;
};

// VmHWM of process `pid`: the peak resident set of its present program.
long peakResidentKiB(pid_t pid)
{
    const QList<QByteArray> lines =
        readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// The updater in `group` (none when empty) from its first instruction, with `environment`.
// Its peak resident set is read as it exits (traced, it stops there with
// its memory still in place): the rusage of a child forked from this
// process would count this process's own resident set, which the child
// had before its exec.
UpdaterRun runInGroup(const QString &program, const QString &group,
                      const QProcessEnvironment &environment, const QString &logPath)
{
    // Prepared before the fork: the child only makes system calls.
    const QByteArray procs =
        group.isEmpty() ? QByteArray() : QFile::encodeName(group + QStringLiteral("/cgroup.procs"));
    const QByteArray path = QFile::encodeName(program);
    const QByteArray log = QFile::encodeName(logPath);
    QList<QByteArray> variables;
    for (const QString &entry : environment.toStringList())
        variables << entry.toLocal8Bit();
    std::vector<char *> envp;
    for (QByteArray &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    UpdaterRun run;
    const pid_t child = fork();
    if (child < 0)
        return run;
    if (child == 0) {
        // "0": the process that writes it.
        const int procsFd = procs.isEmpty() ? -2 : ::open(procs.constData(), O_WRONLY);
        if (procsFd == -1 || (procsFd >= 0 && ::write(procsFd, "0", 1) != 1))
            _exit(126);
        if (procsFd >= 0)
            ::close(procsFd);
        const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (logFd >= 0) {
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
        }
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        char *argv[] = {const_cast<char *>(path.constData()), nullptr};
        ::execve(path.constData(), argv, envp.data());
        _exit(127);
    }
    QElapsedTimer waited;
    waited.start();
    bool started = false;
    for (;;) {
        int status = 0;
        const pid_t changed = waitpid(child, &status, WNOHANG);
        if (changed < 0)
            return run;
        if (changed == 0) {
            if (waited.elapsed() > 300000)
                ::kill(child, SIGKILL);
            QThread::msleep(20);
            continue;
        }
        if (WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
            return run;
        }
        if (WIFSIGNALED(status))
            return run;
        if (!WIFSTOPPED(status))
            continue;
        int passOn = 0;
        if (!started && WSTOPSIG(status) == SIGTRAP) {
            started = true; // stopped after its exec
            ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                     reinterpret_cast<void *>(long(PTRACE_O_TRACEEXIT)));
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            run.peakRssKiB = peakResidentKiB(child);
        } else {
            passOn = WSTOPSIG(status); // a signal for it
        }
        ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void *>(long(passOn)));
    }
}

// Publishes `release` as release 2 on a private nginx and runs the
// sandbox's updater against it in `group`, its test build's waits changed
// as `testWaits` says.
UpdaterRun stageFromNginx(const Sandbox &sandbox, const QString &release, const QString &group,
                          const QString &testWaits, const QString &logPath)
{
    NginxServer server;
    if (!server.start() ||
        !runPublisher(QStringList{QStringLiteral("--release"), QStringLiteral("2"),
                                  QStringLiteral("--base-url"), server.url(QStringLiteral("/u/"))}
                      << installedUpdaterOptions(sandbox.walletDir())
                      << QStringList{QStringLiteral("--force"), release,
                                     server.root() + QStringLiteral("/u")}))
        return UpdaterRun{-1, -1, "nginx did not start, or the release was not published"};
    QProcessEnvironment environment = sandbox.environment();
    environment.insert(QStringLiteral("ZEV_UPDATE_BASE_URL"), server.url(QStringLiteral("/u/")));
    if (!testWaits.isEmpty())
        environment.insert(QStringLiteral("ZEV_TEST_WAITS"), testWaits);
    UpdaterRun run = runInGroup(sandbox.walletDir() + QStringLiteral("/ZEVUpdate.exe"), group,
                                environment, logPath);
    run.log = readFile(logPath);
    return run;
}

} // namespace

class TestSlowDisk : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stagingOnSlowDiskStaysSmall();
    void lateReadLimitStaysSmall();

private:
    QTemporaryDir scratch;
    SlowDisk disk;
    // Removed after the disk mounted in it.
    std::unique_ptr<Sandbox> sandbox;
};

void TestSlowDisk::init()
{
    disk = SlowDisk();
    sandbox = std::make_unique<Sandbox>();
}

void TestSlowDisk::cleanup()
{
    disk.takeApart();
    sandbox.reset();
    QVERIFY2(disk.mountPoint.isEmpty() && disk.loopDevice.isEmpty() && disk.group.isEmpty(),
             "the slow disk could not be taken apart");
}

void TestSlowDisk::stagingOnSlowDiskStaysSmall()
{
    if (geteuid() != 0)
        QSKIP("needs root for a loop device, a mount and a control group");
    QVERIFY(scratch.isValid());
    Sandbox &sandbox = *this->sandbox;
    QVERIFY(sandbox.installProgram(QStringLiteral("ZEVUpdate.exe")));
    // The staging directory and everything above it up to the home's
    // AppData lie on the slow disk.
    const QString slowPlace = sandbox.home() + QStringLiteral("/AppData");
    if (!disk.make(scratch.path() + QStringLiteral("/disk.img"), slowPlace)) {
        QSKIP(qPrintable(disk.why));
    }
    QVERIFY(
        writeFile(sandbox.walletDir() + QStringLiteral("/version.ini"), "[General]\nversion=1\n"));

    // A large incompressible file between small ones, so transfers of the
    // next files travel while it is written.
    const QString release = scratch.path() + QStringLiteral("/release");
    QVERIFY(writeFile(release + QStringLiteral("/a.txt"), "small file before\n"));
    QVERIFY(writeFile(release + QStringLiteral("/lib/c.txt"), "small file after\n"));
    QVERIFY(writeFile(release + QStringLiteral("/lib/d.txt"), "another small file\n"));
    QFile big(release + QStringLiteral("/big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QRandomGenerator random(7);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < largeBytes; written += piece.size()) {
        random.fillRange(reinterpret_cast<quint32 *>(piece.data()), piece.size() / 4);
        QVERIFY(big.write(piece) == piece.size());
    }
    big.close();

    const UpdaterRun run = stageFromNginx(sandbox, release, disk.group, QString(),
                                          scratch.path() + QStringLiteral("/updater.log"));
    QVERIFY2(run.exitCode == int(Outcome::Staged), run.log.right(2000).constData());
    const QString staged = sandbox.stagingDir() + QStringLiteral("/2");
    QCOMPARE(QFileInfo(staged + QStringLiteral("/big.bin")).size(), largeBytes);
    QCOMPARE(readFile(staged + QStringLiteral("/lib/d.txt")), QByteArray("another small file\n"));
    // The package and its unpacked file went through the held writes.
    const qint64 wrote = groupWrote(disk.group, disk.loopDevice);
    QVERIFY2(wrote >= 2 * largeBytes, qPrintable(QString::number(wrote)));
    qInfo() << "peak resident set" << run.peakRssKiB << "KiB," << wrote << "bytes written at"
            << writeBytesPerSecond << "bytes/s";
    QVERIFY2(run.peakRssKiB > 0 && run.peakRssKiB <= peakRssLimitKiB,
             qPrintable(QStringLiteral("peak resident set %1 KiB").arg(run.peakRssKiB)));
}

// Each request of the test build is followed by a pause before its read
// limit is set; at loopback speed an unthrottled start of these transfers
// alone would hold more than the bound.
void TestSlowDisk::lateReadLimitStaysSmall()
{
    QVERIFY(scratch.isValid());
    Sandbox &sandbox = *this->sandbox;
    QVERIFY(sandbox.installProgram(QStringLiteral("ZEVUpdate.exe")));
    QVERIFY(
        writeFile(sandbox.walletDir() + QStringLiteral("/version.ini"), "[General]\nversion=1\n"));
    const QString release = scratch.path() + QStringLiteral("/late");
    QRandomGenerator random(11);
    QByteArray bytes(32 << 20, Qt::Uninitialized);
    for (const QString &name : {QStringLiteral("a.bin"), QStringLiteral("b.bin")}) {
        random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        QVERIFY(writeFile(release + QLatin1Char('/') + name, bytes));
    }
    QVERIFY(writeFile(release + QStringLiteral("/c.txt"), "small\n"));
    const UpdaterRun run =
        stageFromNginx(sandbox, release, QString(), QStringLiteral("readLimitDelayMs=100"),
                       scratch.path() + QStringLiteral("/late.log"));
    QVERIFY2(run.exitCode == int(Outcome::Staged), run.log.right(2000).constData());
    QVERIFY(readFile(sandbox.stagingDir() + QStringLiteral("/2/b.bin")) == bytes);
    qInfo() << "peak resident set" << run.peakRssKiB << "KiB";
    QVERIFY2(run.peakRssKiB > 0 && run.peakRssKiB <= peakRssLimitKiB,
             qPrintable(QStringLiteral("peak resident set %1 KiB").arg(run.peakRssKiB)));
}

QTEST_GUILESS_MAIN(TestSlowDisk)
#include "tst_slowdisk.moc"
