/*
 * Tests one updater object within the test process: its state right after construction, what its
 * meta-object publishes, how it is torn down, and the command line and base URL it depends on.
 * Tests that need an updater build their own on the stack, so no run state passes between them,
 * and read its internal fields through UpdaterProbe. A method ending in _data fills the rows that
 * the test of the same name then runs one by one. The base URL test changes the environment of the
 * whole process, so it has to remove its variable again.
 */
#include "commandline.h"
#include "tovrinupdater.h"
#include "updatebaseurl.h"
#include "updaterprobe.h"

#include <QPointer>
#include <QTimer>
#include <QtTest>

class TestUpdaterObject : public QObject
{
    Q_OBJECT

private slots:
    void freshObject();
    void metaObject();
    void metacast_data();
    void metacast();
    void destructionStopsWaitTimer();
    void commandLine_data();
    void commandLine();
    void baseUrl_data();
    void baseUrl();
};

void TestUpdaterObject::freshObject()
{
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    QCOMPARE(updater.parent(), nullptr);
    // applicationDirPath() needs the application object that QTEST_MAIN creates before any test
    // runs.
    QCOMPARE(probe.walletDir(), QCoreApplication::applicationDirPath());
    QVERIFY(probe.stagingDir().isEmpty());
    QVERIFY(probe.current().url.isEmpty() && probe.queue().isEmpty());
    QVERIFY(probe.baseUrl().isEmpty());
    QVERIFY(probe.walletConfigPath().isEmpty());
    QCOMPARE(probe.downloadFile(), nullptr);
    QCOMPARE(probe.reply(), nullptr);
    QCOMPARE(probe.waitTimer(), nullptr);
    QCOMPARE(probe.retryCount() + probe.fileCount() + probe.planStep() + probe.waitPolls(), 0);
    QVERIFY(probe.fileIndex().fileList.isEmpty() && probe.plan().files.isEmpty());
}

void TestUpdaterObject::metaObject()
{
    const QMetaObject &meta = TovrinUpdater::staticMetaObject;
    QCOMPARE(meta.className(), "TovrinUpdater");
    QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
    // The offset skips what QObject contributes, so the difference counts the class's own signals
    // and slots. A new one changes this number and needs an entry in both arrays below.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 4);
    const char *expected[] = {"sysFinished()", "httpReadyRead()", "httpFinished()", "waitUpgrade()"};
    const QMetaMethod::MethodType kinds[] = {QMetaMethod::Signal, QMetaMethod::Slot, QMetaMethod::Slot,
                                             QMetaMethod::Slot};
    // Signals come before slots in the meta-object, hence index 0 is the signal, which is public,
    // and 1 to 3 are private slots. String-based connects find a slot by exactly these signatures.
    for (int i = 0; i < 4; ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        QCOMPARE(method.methodSignature(), QByteArray(expected[i]));
        QCOMPARE(method.methodType(), kinds[i]);
        QCOMPARE(method.access(), i == 0 ? QMetaMethod::Public : QMetaMethod::Private);
    }
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.classInfoCount(), 0);
}

void TestUpdaterObject::metacast_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("found");
    QTest::newRow("own class") << QByteArray("TovrinUpdater") << true;
    QTest::newRow("base class") << QByteArray("QObject") << true;
    QTest::newRow("other class") << QByteArray("QTimer") << false;
    QTest::newRow("case differs") << QByteArray("tovrinupdater") << false;
    QTest::newRow("none") << QByteArray() << false;
}

void TestUpdaterObject::metacast()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, found);
    TovrinUpdater updater;
    // constData() of a null QByteArray points to an empty string, not to null, so the "none" row
    // has to pass nullptr explicitly.
    void *cast = updater.qt_metacast(name.isNull() ? nullptr : name.constData());
    QCOMPARE(cast, found ? static_cast<void *>(&updater) : nullptr);
}

void TestUpdaterObject::destructionStopsWaitTimer()
{
    QPointer<QTimer> timer;
    {
        TovrinUpdater updater;
        UpdaterProbe probe(updater);
        // The probe returns a reference to the pointer field, so this assignment plants the timer
        // in the updater itself. Being its parent, the updater also owns the timer.
        probe.waitTimer() = new QTimer(&updater);
        timer = probe.waitTimer();
        QObject::connect(timer, SIGNAL(timeout()), &updater, SLOT(waitUpgrade()));
        // An interval of 0 is due on the next pass of the event loop. None runs in this scope, so
        // the timer is still active when the updater is destroyed.
        timer->start(0);
        QVERIFY(timer->isActive());
        // A poll that would find nothing; destruction must not run another.
        QSignalSpy finished(&updater, SIGNAL(sysFinished()));
        Q_UNUSED(finished);
    }
    // QPointer turns null once its object is deleted, which shows that the timer went with the
    // updater at the closing brace.
    QVERIFY(timer.isNull());
}

void TestUpdaterObject::commandLine_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<bool>("hasRunMode");
    QTest::addColumn<QString>("runMode");
    QTest::addColumn<QString>("configPath");
    QTest::newRow("none") << QByteArrayList{} << false << QString() << QString();
    QTest::newRow("mode only") << QByteArrayList{"download"} << true << "download" << QString();
    QTest::newRow("mode and config") << QByteArrayList{"install", "/w/c.ini"} << true << "install" << "/w/c.ini";
    QTest::newRow("later ignored") << QByteArrayList{"update", "/w/c.ini", "x", "y"} << true << "update"
                                   << "/w/c.ini";
    QTest::newRow("non-ASCII path") << QByteArrayList{"download", "/home/用户/钱包 配置.ini"} << true
                                    << "download" << QString::fromUtf8("/home/用户/钱包 配置.ini");
    // An empty second argument still counts as given: two arguments make hasWalletConfigPath true
    // while the path is empty.
    QTest::newRow("empty config") << QByteArrayList{"download", ""} << true << "download" << QString();
}

void TestUpdaterObject::commandLine()
{
    QFETCH(QByteArrayList, arguments);
    QFETCH(bool, hasRunMode);
    QFETCH(QString, runMode);
    QFETCH(QString, configPath);
    // argv points into these byte arrays, so storage must be complete before the loop and stay
    // unchanged until parsing ends. With "install" and "/w/c.ini" the count passed is 3, program
    // name included.
    QByteArrayList storage{"ZEVUpdate.exe"};
    storage += arguments;
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    const UpdaterCommandLine line = parseUpdaterCommandLine(int(argv.size()), argv.data());
    QCOMPARE(line.hasRunMode, hasRunMode);
    QCOMPARE(line.runMode, runMode);
    QCOMPARE(line.hasWalletConfigPath, arguments.size() >= 2);
    QCOMPARE(line.walletConfigPath, configPath);

    TovrinUpdater updater;
    // Without a path the setter is not called, and the updater must still hold its initial empty
    // one.
    if (line.hasWalletConfigPath)
        updater.setWalletConfigPath(line.walletConfigPath);
    QCOMPARE(UpdaterProbe(updater).walletConfigPath(), configPath);
}

void TestUpdaterObject::baseUrl_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QString>("expected");
    QTest::newRow("override") << QByteArray("http://127.0.0.1:8080/u/") << "http://127.0.0.1:8080/u/";
    // A relative name resolved against a URL without the final slash would replace "zev" instead
    // of being added below it.
    QTest::newRow("slash added") << QByteArray("https://mirror.test/zev") << "https://mirror.test/zev/";
}

void TestUpdaterObject::baseUrl()
{
    QFETCH(QByteArray, environment);
    QFETCH(QString, expected);
    qputenv("ZEV_UPDATE_BASE_URL", environment);
    QCOMPARE(updateBaseUrl().toString(), expected);
    // Must come before the next call, which has to read the environment anew and fall back to the
    // built-in address.
    qunsetenv("ZEV_UPDATE_BASE_URL");
    const QUrl builtIn = updateBaseUrl();
    QCOMPARE(builtIn.scheme(), QStringLiteral("http"));
    QCOMPARE(builtIn.path(), QStringLiteral("/download/update/"));
}

QTEST_MAIN(TestUpdaterObject)
#include "tst_updaterobject.moc"
