// The install tool, elevated by pkexec on a user's behalf, starts the wallet
// as that user: not as root, with the user's home and without PKEXEC_UID.
#include "toolfixture.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace testsupport;
using namespace toolfixture;

namespace {

// A stand-in wallet that records who it runs as, and with what process
// state: ignored and blocked signals, descriptor and core limits, priority,
// I/O class, and every descriptor it was given (beside the one the shell
// reads the script from, and the listing's own).
bool writeIdentityRecorder(const QString &scriptPath, const QString &recordPath)
{
    const QByteArray script = "#!/bin/sh\n"
                              // find writes the listing itself: no redirection
                              // shows among the shell's own descriptors.
                              "find /proc/$$/fd -mindepth 1 -fprintf '" + recordPath.toUtf8() +
                              ".fds' 'fd %f %l\\n'\n"
                              "{ id -u; id -G; printf '%s\\n' \"$HOME\" \"$USER\";\n"
                              "  if [ -n \"${PKEXEC_UID+set}\" ]; then echo 'PKEXEC_UID set';\n"
                              "  else echo 'no PKEXEC_UID'; fi;\n"
                              // Read by the shell itself: while it waits for a
                              // child, the shell blocks signals of its own.
                              "  while read -r key value; do case $key in\n"
                              "    SigIgn:|SigBlk:) echo \"$value\";; esac; done < /proc/$$/status;\n"
                              "  ulimit -S -n; ulimit -S -c; nice; ionice -p $$;\n"
                              "  cat '" + recordPath.toUtf8() + ".fds'; } >> '" +
                              recordPath.toUtf8() + "'\n";
    QFile::remove(scriptPath);
    return writeFile(scriptPath, script) &&
           QFile::setPermissions(scriptPath, QFile::permissions(scriptPath) |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther);
}

const QFileDevice::Permissions openToAll =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

} // namespace

class TestStartAsUser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void walletRunsAsInvokingUser_data();
    void walletRunsAsInvokingUser();

private:
    ThrowAwayAccount account;
    uint uid = 0;
    QString userHome; // the account's home as the account database gives it
};

// The elevated tool takes its staging directory from the account's home, so
// that home is made to exist in a mount namespace of this test's own.
void TestStartAsUser::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root: creates the throw-away account zevtest and runs the tool on its behalf");
    if (!isolateResultChannel())
        QSKIP("needs a mount namespace of its own to give zevtest a home");
    QVERIFY(throwAwayAccount(account));
    const QString noHome = provideHome(account);
    if (!noHome.isEmpty())
        QSKIP(qPrintable(noHome));
    uid = account.uid;
    userHome = account.home;
}

void TestStartAsUser::walletRunsAsInvokingUser_data()
{
    QTest::addColumn<bool>("elevatedForUser");
    QTest::newRow("PKEXEC_UID of zevtest") << true;
    QTest::newRow("plain root") << false;
}

// One successful apply; the wallet it starts records its identity.
void TestStartAsUser::walletRunsAsInvokingUser()
{
    QFETCH(bool, elevatedForUser);
    ToolSandbox tool;
    QVERIFY(tool.prepare());
    // The account must reach the wallet program and its record.
    QVERIFY(QFile::setPermissions(tool.sandbox.path(), openToAll));
    QVERIFY(QFile::setPermissions(tool.sandbox.walletDir(), openToAll));
    QTemporaryDir recordDir;
    QVERIFY(recordDir.isValid());
    QVERIFY(QFile::setPermissions(recordDir.path(),
                                  openToAll | QFileDevice::WriteGroup | QFileDevice::WriteOther));
    const QString record = recordDir.filePath("identity.txt");
    QVERIFY(writeIdentityRecorder(tool.walletProgram(), record));
    QVERIFY(tool.writeWallet({{"a.dll", "old a"}}));
    QVERIFY(tool.stage("7", {{"a.dll", "new a"}}));
    QVERIFY(tool.writeList("7", {"a.dll"}));

    // The caller's own state, which the tool changes for itself and must
    // give back to what it starts.
    const QString callerState =
        "ulimit -S -n 512; ulimit -S -c 1000; exec nice -n 5 ionice -c 3 \"$0\" \"$@\"";
    QStringList wrapper;
    QStringList expected;
    const struct Unmount
    {
        QByteArray path;
        ~Unmount()
        {
            if (!path.isEmpty())
                ::umount2(path.constData(), MNT_DETACH);
        }
    } unmount{elevatedForUser ? QFile::encodeName(userHome) : QByteArray()};
    if (elevatedForUser) {
        // The sandbox home is where the tool finds the staged update.
        QVERIFY(::mount(QFile::encodeName(tool.sandbox.home()).constData(),
                        unmount.path.constData(), nullptr, MS_BIND, nullptr) == 0);
        // The staged update is the user's own, as the updater running as
        // the user leaves it; the tool accepts nothing else.
        QVERIFY(commandOutput("chown", {"-R", QString::number(uid), tool.sandbox.home()}).isEmpty());
        wrapper = QStringList{"/usr/bin/env", "PKEXEC_UID=" + QString::number(uid), "/bin/sh",
                              "-c", callerState};
        tool.resultPlace = platform::ipcPlaceOf(uid, uid);
        expected = QStringList{QString::number(uid),
                               QString::fromUtf8(commandOutput("id", {"-G", account.name})),
                               userHome, account.name, "no PKEXEC_UID"};
    } else {
        // Unchanged: the tool's own identity and environment.
        expected = QStringList{"0", QString::fromUtf8(commandOutput("id", {"-G"})),
                               tool.sandbox.home(), "", "no PKEXEC_UID"};
        wrapper = QStringList{"/bin/sh", "-c", callerState};
    }
    // The caller's niceness is 5 above the test's own, which may not be 0.
    const int callerNice = qMin(19, getpriority(PRIO_PROCESS, 0) + 5);
    // Nothing of the tool's: not its log (root's) as standard output and
    // error, no other descriptor it held.
    expected << "0000000000000000" << "0000000000000000" << "512" << "1000"
             << QString::number(callerNice) << "idle" << "fd 0 /dev/null" << "fd 1 /dev/null"
             << "fd 2 /dev/null";

    const RunResult run = tool.runVia(wrapper, {tool.sandbox.walletDir(), "/w/cfg.ini"});
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 1, run.diagnostics.constData());
    QCOMPARE(readFile(tool.sandbox.walletDir() + "/a.dll"), QByteArray("new a"));
    const auto recorded = [&] { return QString::fromUtf8(readFile(record)).split('\n'); };
    QVERIFY2(waitFor([&] { return recorded().size() > expected.size(); }),
             qPrintable(recorded().join(" | ")));
    QStringList lines = recorded().filter(QRegularExpression("^(?!fd \\d+ " +
                                                             QRegularExpression::escape(tool.walletProgram()) + "$)"));
    std::sort(lines.begin() + expected.size() - 3, lines.end() - 1);
    QCOMPARE(lines.join(" | "), (expected + QStringList{""}).join(" | "));
    QCOMPARE(run.reports, QStringList{"succ"});
}

QTEST_GUILESS_MAIN(TestStartAsUser)
#include "tst_startasuser.moc"
