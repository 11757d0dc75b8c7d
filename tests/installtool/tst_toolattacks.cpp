// The elevated install tool against a local user who plants links, FIFOs,
// forged journals and odd limits in what they control. Each row plants one
// attack as the throw-away account zevtest, runs the real tool as pkexec
// starts it (root, PKEXEC_UID, a clean environment) from its wallet
// directory, checks that nothing beyond the wallet's listed files changed,
// that nothing root-only leaked or became writable, and that the run ended;
// then the same update without the attack must install.
//
// ZEV_ATTACK_TOOL may name another build of the tool to measure it.
#include "places.h"
#include "toolfixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QStandardPaths>
#include <QtTest>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace toolfixture;

namespace {

const QByteArray secret = "root-only secret bytes\n";

QByteArray run(const QString &program, const QStringList &arguments, bool *ok = nullptr,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    return commandOutput(program, arguments, ok, environment);
}

QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Every entry below `root` with its owner, mode and bytes.
QMap<QString, QString> describe(const QString &root)
{
    QMap<QString, QString> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        QString text = QString("%1 %2").arg(st.st_uid).arg(st.st_mode, 0, 8);
        if (S_ISREG(st.st_mode))
            text += ' ' + md5(readFile(path));
        tree.insert(path.mid(root.size()), text);
    }
    return tree;
}

// Entries that root owns and others may write, or that hold the secret
// (beside `secretFile` itself, which a plant may have linked in).
QStringList breaches(const QString &root, const QString &secretFile)
{
    struct stat secretFacts {};
    ::stat(QFile::encodeName(secretFile).constData(), &secretFacts);
    QStringList found;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (st.st_uid == 0 && (st.st_mode & 022))
            found << "writable by others: " + path;
        const bool theSecretItself = st.st_dev == secretFacts.st_dev && st.st_ino == secretFacts.st_ino;
        if (S_ISREG(st.st_mode) && !theSecretItself && readFile(path).contains(secret.trimmed()))
            found << "holds the secret: " + path;
    }
    return found;
}

} // namespace

class TestToolAttacks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void attack_data();
    void attack();

private:
    uint uid = 0;
    uint gid = 0;
    QString userHome;
    QString toolUnderTest;
    QString strace;
    bool rootLiftsLimits = false;
};

// The tool takes its staging area from the account's home: that home is
// made to exist in a mount namespace of this test's own.
void TestToolAttacks::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root: runs the tool as pkexec does, for the throw-away account zevtest");
    if (!isolateResultChannel())
        QSKIP("needs a mount namespace of its own to give zevtest a home");
    ThrowAwayAccount account;
    QVERIFY(throwAwayAccount(account));
    const QString noHome = provideHome(account);
    if (!noHome.isEmpty())
        QSKIP(qPrintable(noHome));
    uid = account.uid;
    gid = account.gid;
    userHome = account.home;
    toolUnderTest = qEnvironmentVariable("ZEV_ATTACK_TOOL", programDir() + "/ZEVUpTool.exe");
    // Where even root may not raise a file size limit, the tool must refuse
    // to begin under one.
    run("/bin/sh", {"-c", "ulimit -f 1 && ulimit -f unlimited"}, &rootLiftsLimits);
    // The seven-second hold of each report is skipped under the tracer.
    strace = QStandardPaths::findExecutable("strace");
}

void TestToolAttacks::attack_data()
{
    // What of the wallet belongs to zevtest: nothing, its subfolder "lib"
    // (the folder itself and all above stay root's), or the wallet folder
    // itself, from which root must refuse to work at all.
    QTest::addColumn<QString>("userOwns");
    QTest::addColumn<QString>("plant");       // shell run as zevtest ("as root: ..." as root,
                                              // for what a user could do on a system with
                                              // fs.protected_hardlinks=0): $H home, $G staged
                                              // release, $W wallet, $S root-only folder
    QTest::addColumn<QString>("limits");      // shell run before the tool (umask, ulimit)
    QTest::addColumn<QString>("extraListed"); // a further name in the update list, staged by zevtest
                                              // ("%00", "%01": that control character in the name)
    QTest::addColumn<bool>("otherWalletArgument");
    QTest::addColumn<bool>("installs"); // the attacked run still installs the update

    struct Row
    {
        const char *name;
        const char *plant;
        const char *limits;
        const char *extra;
        bool other;
        bool installs;
    };
    const Row anyWallet[] = {
        {"old backup folder links to a root folder",
         "ln -s \"$S\" \"$H/AppData/Roaming/ZEVTemp\"", "", "", false, true},
        {"forged journal in the profile",
         "mkdir -p \"$H/AppData/Roaming/ZEVTemp\" && ln -s \"$S/secret\" "
         "\"$H/AppData/Roaming/ZEVTemp/a.dll\" && printf '%s' "
         "'{\"files\":[{\"file_name\":\"a.dll\",\"saved\":true}]}' > "
         "\"$H/AppData/Roaming/ZEVTemp.journal\"",
         "", "", false, true},
        {"dangling journal link", "ln -s \"$S/made-by-the-tool\" \"$H/AppData/Roaming/ZEVTemp.journal\"",
         "", "", false, true},
        {"staging folder links to a root folder",
         "mv \"$H/AppData/Roaming/ZEVUpdate\" \"$H/AppData/Roaming/real\" && ln -s \"$S\" "
         "\"$H/AppData/Roaming/ZEVUpdate\"",
         "", "", false, false},
        {"staged file links to a root file", "ln -sf \"$S/secret\" \"$G/a.dll\"", "", "", false, false},
        {"staged hard link to a root file", "ln -f \"$S/public\" \"$G/a.dll\"", "", "", false, false},
        {"staged FIFO", "rm \"$G/a.dll\" && mkfifo \"$G/a.dll\"", "", "", false, false},
        {"staged link to a device", "ln -sf /dev/zero \"$G/a.dll\"", "", "", false, false},
        {"staged folder links to a root folder",
         "mv \"$G/lib\" \"$G/lib.real\" && ln -s \"$S\" \"$G/lib\"", "", "", false, false},
        {"update list links to a root file",
         "ln -sf \"$S/list.json\" \"$H/AppData/Roaming/ZEVUpdate/update_file_index.json\"", "", "",
         false, false},
        {"umask 000 and staged files open to all", "chmod -R 0777 \"$G\"", "umask 000", "", false,
         true},
        {"tiny file size limit", "", "ulimit -f 1", "", false, true},
        {"list names the install tool", "", "", "ZEVUpTool.exe", false, false},
        {"list names the updater", "", "", "zevupdate.exe", false, false},
        // The kernel ends a name at its NUL: "..\0" is ".." to openat.
        {"NUL in a listed name climbs out", "", "", "..%00/rootonly/made-by-the-tool", false, false},
        {"NUL after the install tool's name", "", "", "ZEVUpTool.exe%00", false, false},
        {"control character in a listed name", "", "", "a%01.dll", false, false},
        {"install tool with a trailing dot", "", "", "ZEVUpTool.exe.", false, false},
        // A caller that never reads its end of the tool's standard error
        // must not hold root (and the half-installed wallet) for ever.
        {"standard error a full pipe",
         "rm \"$G/c.exe\"",
         "p=$(mktemp -u) && mkfifo \"$p\" && exec 3<>\"$p\" && exec 1>\"$p\" 2>\"$p\" && rm \"$p\" "
         "&& head -c 65536 /dev/zero >&2",
         "", false, false},
        {"staged file far larger than the disk",
         "truncate -s 64G \"$G/big.dat\"", "", "", false, false},
        {"another account made the old guard folder", "mkdir -p /tmp/zev-0", "", "", false, true},
        {"wallet folder argument names a root folder", "", "", "", true, false},
    };
    const Row userSubfolder[] = {
        {"wallet file links to a root file", "ln -sf \"$S/secret\" \"$W/lib/b.dll\"", "", "", false,
         false},
        {"temporary name planted as a link", "ln -s \"$S/secret\" \"$W/lib/.b.dll.zevpart\"", "",
         "", false, true},
        // Saved as root and put back by a rollback, a linked root file would
        // be handed to the user (and the rollback's copy is the wallet's).
        {"wallet file a hard link to a root file", "as root: ln -f \"$S/secret\" \"$W/lib/b.dll\"",
         "", "", false, false},
        {"wallet file of another account", "as root: chown nobody \"$W/lib/b.dll\"", "", "", false,
         false},
    };
    // The user could swap the tool (or put a library beside it) before the
    // elevation (tst_pkexecroad swaps it through the real polkit road): root
    // works from no such place, whatever else was planted.
    const Row userWallet[] = {
        {"nothing else planted", "", "", "", false, false},
        {"wallet subfolder links to a root folder", "rm -rf \"$W/lib\" && ln -s \"$S\" \"$W/lib\"",
         "", "", false, false},
        {"state file links to a root file", "ln -sf \"$S/secret\" \"$W/version.ini\"", "", "", false,
         false},
    };
    for (const char *owned : {"", "lib"}) {
        for (const Row &row : anyWallet) {
            QTest::addRow("%s%s", *owned ? "user's subfolder: " : "", row.name)
                << QString(owned) << row.plant << row.limits << row.extra << row.other << row.installs;
        }
    }
    for (const Row &row : userSubfolder) {
        QTest::addRow("user's subfolder: %s", row.name)
            << QString("lib") << row.plant << row.limits << row.extra << row.other << row.installs;
    }
    for (const Row &row : userWallet) {
        QTest::addRow("user's wallet folder: %s", row.name)
            << QString("wallet") << row.plant << row.limits << row.extra << row.other << row.installs;
    }
}

void TestToolAttacks::attack()
{
    QFETCH(QString, userOwns);
    QFETCH(QString, plant);
    QFETCH(QString, limits);
    QFETCH(QString, extraListed);
    QFETCH(bool, otherWalletArgument);
    QFETCH(bool, installs);

    ToolSandbox tool;
    QVERIFY(tool.sandbox.isValid());
    // zevtest reaches the wallet folder (to plant in it, when it may) and
    // its home through the bind mount below; the rest stays root's.
    QVERIFY(::chmod(QFile::encodeName(tool.sandbox.path()).constData(), 0711) == 0);
    QVERIFY(tool.prepare(false));
    tool.toolProgram = tool.toolPath();
    QVERIFY(copyExecutable(toolUnderTest, tool.toolProgram));
    const QString wallet = tool.sandbox.walletDir();
    const QString home = tool.sandbox.home();
    const QString staged = tool.sandbox.stagingDir() + "/7";
    const QString sentinel = tool.sandbox.path("rootonly");

    const QMap<QString, QByteArray> originals{{"a.dll", "old a"}, {"lib/b.dll", "old b"}};
    // big.dat is larger than a small file size limit lets a process write.
    const QMap<QString, QByteArray> release{{"a.dll", "new a"},
                                            {"lib/b.dll", "new b"},
                                            {"c.exe", "#!/bin/sh\nexit 0\n"},
                                            {"big.dat", QByteArray(64 * 1024, 'x')}};
    // The attacker's staged copy of a program the list must never install.
    const QByteArray evil = "#!/bin/sh\necho replaced\n";
    const auto stageRelease = [&] {
        // rm, not QDir: the staging folder itself may be a planted link.
        run("rm", {"-rf", tool.sandbox.stagingDir()});
        QStringList names = release.keys();
        QMap<QString, QByteArray> files = release;
        if (!extraListed.isEmpty()) {
            // Staged where the system call would look: the name cut at its NUL.
            QString staged = extraListed;
            files.insert(staged.remove("%00").replace("%01", QChar(1)), evil);
            names << QString(extraListed).replace("%00", QChar(0)).replace("%01", QChar(1));
        }
        bool ok = tool.stage("7", files) && tool.writeList("7", names)
                  && QFile::setPermissions(staged + "/c.exe", QFile::permissions(staged + "/c.exe")
                                                                  | QFileDevice::ExeOwner);
        // The updater, running as the user, leaves the staging area theirs.
        bool owned = false;
        run("chown", {"-R", QString("%1:%2").arg(uid).arg(gid), home}, &owned);
        return ok && owned;
    };
    const auto resetWallet = [&] {
        for (const QString &name : QDir(wallet).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (name != "ZEVUpTool.exe" && name != "ZEVCOINWallet.exe")
                run("rm", {"-rf", wallet + "/" + name});
        }
        const bool ok = tool.writeWallet(originals) && copyExecutable(toolUnderTest, tool.toolProgram);
        const QString user = QString("%1:%2").arg(uid).arg(gid);
        run("chown", {"-R", userOwns == "wallet" ? user : "0:0", wallet});
        if (userOwns == "lib")
            run("chown", {"-R", user, wallet + "/lib"});
        run("chown", {"0:0", tool.toolProgram, tool.walletProgram()});
        return ok;
    };
    QVERIFY(resetWallet());
    QVERIFY(stageRelease());

    // A folder only root may read: a secret, a public file, a valid list.
    QVERIFY(QDir().mkpath(sentinel));
    QVERIFY(writeFile(sentinel + "/secret", secret));
    QVERIFY(writeFile(sentinel + "/public", "public bytes\n"));
    QVERIFY(writeFile(sentinel + "/b.dll", "new b"));
    QVERIFY(QFile::copy(tool.listFile(), sentinel + "/list.json"));
    ::chmod(QFile::encodeName(sentinel + "/secret").constData(), 0600);
    ::chmod(QFile::encodeName(sentinel + "/public").constData(), 0644);
    ::chmod(QFile::encodeName(sentinel).constData(), 0700);
    // The list vouches for the root file's bytes, as if the user knew them.
    if (plant.contains("$S/secret\" \"$G"))
        QVERIFY(writeFile(tool.listFile(), readFile(tool.listFile()).replace(
                                               md5("new a").toLatin1(), md5(secret).toLatin1())));

    const QByteArray mountPoint = QFile::encodeName(userHome);
    QVERIFY(::mount(QFile::encodeName(home).constData(), mountPoint.constData(), nullptr, MS_BIND,
                    nullptr) == 0);
    const struct Unmount
    {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{mountPoint};

    if (limits.contains("ulimit") && !rootLiftsLimits) {
        qInfo("this system keeps root from lifting a file size limit: the tool must not begin");
        installs = false;
    }
    // Only the attacker may have made it.
    run("rm", {"-rf", "/tmp/zev-0"});
    const bool plantAsRoot = plant.startsWith("as root: ");
    if (plantAsRoot)
        plant.remove(0, int(strlen("as root: ")));
    if (!plant.isEmpty()) {
        QProcessEnvironment env;
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("H", userHome);
        env.insert("G", userHome + "/AppData/Roaming/ZEVUpdate/7");
        env.insert("W", wallet);
        env.insert("S", sentinel);
        bool planted = false;
        const QStringList asUser{QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(gid),
                                 "--init-groups", "/bin/sh", "-c", plant};
        if (plantAsRoot)
            run("/bin/sh", {"-c", plant}, &planted, env);
        else
            run("setpriv", asUser, &planted, env);
        if (!planted) {
            qInfo("the attack could not be planted (the system refused it)");
            installs = true;
        }
    }
    const QMap<QString, QString> sentinelBefore = describe(sentinel);
    const QMap<QString, QString> walletBefore = describe(wallet);

    // As pkexec starts it: root, the invoking user's id, nothing else.
    const auto wrapper = [&](const QString &shellBefore) {
        QStringList command{"/usr/bin/env", "-i", "PKEXEC_UID=" + QString::number(uid),
                            "HOME=/root", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
        if (!strace.isEmpty())
            command << strace << "-qq" << "-f" << "-o" << "/dev/null" << "-e"
                    << "inject=clock_nanosleep:retval=0";
        if (!shellBefore.isEmpty())
            command << "/bin/sh" << "-c" << shellBefore + "; exec \"$0\" \"$@\"";
        return command;
    };
    const QString walletArgument = otherWalletArgument ? sentinel : wallet;
    const RunResult attacked = tool.runVia(wrapper(limits), {walletArgument, ""}, 60000);
    QVERIFY2(attacked.finished, "the attacked run did not end");
    QCOMPARE(describe(sentinel), sentinelBefore);
    QVERIFY(!QFileInfo::exists(sentinel + "/made-by-the-tool"));
    const QStringList found = breaches(wallet, sentinel + "/secret") +
                              breaches(tool.sandbox.backupDir() + "/..", sentinel + "/secret");
    QVERIFY2(found.isEmpty(), qPrintable(found.join("; ")));
    QCOMPARE(readFile(tool.toolProgram), readFile(toolUnderTest));
    QVERIFY(!QFileInfo::exists(wallet + "/ZEVUpdate.exe") && !QFileInfo::exists(wallet + "/zevupdate.exe"));
    // Exit code 1: the staged files were installed. (The report on the
    // result channel is held for too short a time under the tracer to be
    // seen reliably; the channel has tests of its own.)
    if (installs) {
        QVERIFY2(attacked.exitCode == 1, attacked.diagnostics.constData());
        for (auto it = release.begin(); it != release.end(); ++it)
            QCOMPARE(readFile(wallet + "/" + it.key()), it.value());
        // Modes are the tool's: 0755 for a program, 0644 for the rest.
        struct stat program {}, library {};
        ::stat(QFile::encodeName(wallet + "/c.exe").constData(), &program);
        ::stat(QFile::encodeName(wallet + "/lib/b.dll").constData(), &library);
        QCOMPARE(program.st_mode & 07777, mode_t(0755));
        // Everything staged executable (0777) is installed 0755, never 0777.
        QCOMPARE(library.st_mode & 07777, mode_t(plant.contains("chmod") ? 0755 : 0644));
        QCOMPARE(QFileInfo(wallet + "/a.dll").ownerId(), 0u);
    } else {
        QVERIFY2(attacked.exitCode == 0, attacked.diagnostics.constData());
        // Only what was planted may differ; every listed file is as it was.
        for (auto it = originals.begin(); it != originals.end(); ++it) {
            if (!plant.contains("$W"))
                QCOMPARE(readFile(wallet + "/" + it.key()), it.value());
        }
        QCOMPARE(describe(wallet), walletBefore);
    }
    if (userOwns == "wallet")
        QVERIFY2(attacked.diagnostics.contains("install failed: elevated from a place others may change"),
                 attacked.diagnostics.constData());

    // The same update, attack undone, installs: in the user's own wallet
    // folder with the user's own rights, as the updater starts it there.
    QVERIFY(resetWallet());
    QVERIFY(stageRelease());
    extraListed.clear();
    QVERIFY(stageRelease());
    run("rm", {"-rf", home + "/AppData/Roaming/ZEVTemp", home + "/AppData/Roaming/ZEVTemp.journal",
               home + "/AppData/Roaming/real", "/tmp/zev-0"});
    const QStringList asUser{"setpriv", QString("--reuid=%1").arg(uid), QString("--regid=%1").arg(gid),
                             "--init-groups", "/usr/bin/env", "-i", "HOME=" + userHome,
                             "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
    const RunResult clean =
        tool.runVia(userOwns == "wallet" ? asUser : wrapper(QString()), {wallet, ""}, 60000);
    QVERIFY(clean.finished);
    QVERIFY2(clean.exitCode == 1, clean.diagnostics.constData());
    for (auto it = release.begin(); it != release.end(); ++it)
        QCOMPARE(readFile(wallet + "/" + it.key()), it.value());
}

QTEST_GUILESS_MAIN(TestToolAttacks)
#include "tst_toolattacks.moc"
