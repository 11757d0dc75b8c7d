// The updater started with a display environment that names no running
// display server still runs and ends normally, as without a display at all.
#include "outcome.h"
#include "testsupport.h"

#include <QtTest>

using namespace testsupport;

class TestDisplayFallback : public QObject
{
    Q_OBJECT

private slots:
    void runsWithoutDisplay_data();
    void runsWithoutDisplay();
};

namespace {

// A display number with no X server behind it: no socket of that number in
// the usual folder, nor in the abstract namespace Linux X servers also use.
QString deadDisplay()
{
    QFile abstractSockets(QStringLiteral("/proc/net/unix"));
    const QByteArray table =
        abstractSockets.open(QIODevice::ReadOnly) ? abstractSockets.readAll() : QByteArray();
    for (int number = 73; number < 200; ++number) {
        const QByteArray socket = "/tmp/.X11-unix/X" + QByteArray::number(number);
        if (!QFile::exists(QString::fromLatin1(socket)) && !table.contains(socket + '\n'))
            return QStringLiteral(":%1").arg(number);
    }
    return {};
}

} // namespace

void TestDisplayFallback::runsWithoutDisplay_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<bool>("wayland");
    const QString dead = deadDisplay();
    QTest::newRow("DISPLAY names no server") << dead << false;
    QTest::newRow("no display at all") << QString() << false;
    QTest::newRow("dead DISPLAY beside a Wayland name") << dead << true;
}

// A check run with nothing listening at the base URL: exit code 0, not the
// abort of Qt's X11 backend (134, "could not connect to display").
void TestDisplayFallback::runsWithoutDisplay()
{
    QFETCH(QString, display);
    QFETCH(bool, wayland);
    Sandbox sandbox;
    QVERIFY(sandbox.installProgram("ZEVUpdate.exe"));
    QProcessEnvironment env = sandbox.environment();
    env.remove("QT_QPA_PLATFORM");
    if (!display.isEmpty())
        env.insert("DISPLAY", display);
    if (wayland)
        env.insert("WAYLAND_DISPLAY", "zev-no-such-wayland-0");

    QProcess updater;
    updater.setProcessEnvironment(env);
    updater.start(sandbox.walletDir() + "/ZEVUpdate.exe", QStringList());
    QVERIFY(updater.waitForFinished(30000));
    const QByteArray errors = updater.readAllStandardError();
    QVERIFY2(!errors.contains("could not connect to display"), errors.constData());
    QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater.exitCode(), int(Outcome::ServerFailure)); // nothing listens
}

QTEST_GUILESS_MAIN(TestDisplayFallback)
#include "tst_displayfallback.moc"
