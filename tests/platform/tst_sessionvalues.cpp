// What the elevated tool takes from the hand-on of the requesting session's
// display and bus values: only a well-formed one from a writer that is done,
// only the five names, each once; anything else gives nothing.
#include "detachedstart_p.h"

#include <QTemporaryFile>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

// A row names the bytes, the kind of descriptor they arrive through and the expected list. An
// empty list stands for a refused hand-on, but also for a well-formed one without entries, as in
// the row with the magic only.
class TestSessionValues : public QObject
{
    Q_OBJECT

private slots:
    void onlyWellFormedHandOnsAreTaken_data();
    void onlyWellFormedHandOnsAreTaken();
};

namespace {

// 13 visible characters and a closing NUL; without the explicit length the constructor would stop
// before the NUL.
const QByteArray magic("ZEV session 1\0", 14);

QByteArray entries(const QList<QByteArray> &list)
{
    // Each entry ends in its own NUL: "DISPLAY=:0" alone gives 14 + 10 + 1 = 25 bytes, and an
    // empty entry adds a lone NUL.
    QByteArray data = magic;
    for (const QByteArray &entry : list)
        data += entry + '\0';
    return data;
}

QStringList decoded(const std::vector<std::string> &values)
{
    QStringList list;
    for (const std::string &value : values)
        list << QString::fromStdString(value);
    return list;
}

} // namespace

void TestSessionValues::onlyWellFormedHandOnsAreTaken_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("source"); // "pipe", "open pipe" (writer still there), "file"
    QTest::addColumn<QStringList>("expected");

    const QByteArray all = entries({"DISPLAY=:1", "XAUTHORITY=/home/u/.Xauthority",
                                    "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"});
    const QStringList allValues{"DISPLAY=:1", "XAUTHORITY=/home/u/.Xauthority",
                                "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000",
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"};
    const QByteArray longest(4096, 'a');

    QTest::newRow("all five") << all << "pipe" << allValues;
    // Swapped against the order in the full row, so the result has to follow the order of the
    // data.
    QTest::newRow("some left out") << entries({"XAUTHORITY=/x", "DISPLAY=:0"}) << "pipe"
                                   << QStringList{"XAUTHORITY=/x", "DISPLAY=:0"};
    QTest::newRow("magic only") << magic << "pipe" << QStringList();
    QTest::newRow("nothing written") << QByteArray() << "pipe" << QStringList();
    QTest::newRow("writer still open") << all << "open pipe" << QStringList();
    QTest::newRow("a file, not a pipe") << all << "file" << QStringList();
    // The lengths in these rows take in each NUL: 14 + 11 = 25 here, 13 + 11 = 24 in the next.
    QTest::newRow("other version")
        << QByteArray("ZEV session 2\0DISPLAY=:1\0", 25) << "pipe" << QStringList();
    QTest::newRow("magic without its NUL")
        << QByteArray("ZEV session 1DISPLAY=:1\0", 24) << "pipe" << QStringList();
    QTest::newRow("no magic") << QByteArray("DISPLAY=:1\0", 11) << "pipe" << QStringList();
    // One bad entry costs the good DISPLAY before it too; the duplicate and over-long rows expect
    // the same.
    QTest::newRow("unknown name") << entries({"DISPLAY=:1", "LD_PRELOAD=/tmp/evil.so"}) << "pipe"
                                  << QStringList();
    QTest::newRow("name in other case") << entries({"display=:1"}) << "pipe" << QStringList();
    QTest::newRow("name with more after it") << entries({"DISPLAYS=:1"}) << "pipe" << QStringList();
    QTest::newRow("name without value sign") << entries({"DISPLAY"}) << "pipe" << QStringList();
    QTest::newRow("empty entry") << entries({"DISPLAY=:1", ""}) << "pipe" << QStringList();
    QTest::newRow("duplicate name")
        << entries({"DISPLAY=:1", "XAUTHORITY=/x", "DISPLAY=:2"}) << "pipe" << QStringList();
    QTest::newRow("missing terminator") << all.left(all.size() - 1) << "pipe" << QStringList();
    // The limit counts the value alone: with the name and the equals sign the entry is 4107 bytes
    // and is still taken.
    QTest::newRow("value at the limit")
        << entries({"XAUTHORITY=" + longest}) << "pipe"
        << QStringList{QString::fromLatin1("XAUTHORITY=" + longest)};
    QTest::newRow("value over the limit")
        << entries({"DISPLAY=:1", "XAUTHORITY=" + longest + 'a'}) << "pipe" << QStringList();
    // Adds 40001 bytes, yet stays under the 65536 that the test can put into a pipe at once.
    QTest::newRow("more than a hand-on can hold")
        << all + QByteArray(40000, 'x') + '\0' << "pipe" << QStringList();
}

void TestSessionValues::onlyWellFormedHandOnsAreTaken()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, source);
    QFETCH(QStringList, expected);

    std::vector<std::string> values;
    if (source == "file") {
        QTemporaryFile file;
        QVERIFY(file.open());
        QCOMPARE(file.write(data), qint64(data.size()));
        // Gets the data into the file and the descriptor back to its start, so the empty result
        // comes from its being a file and not from reading at the end.
        QVERIFY(file.flush() && file.seek(0));
        values = zev::native::readSessionValues(file.handle());
    } else {
        int ends[2];
        QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
        // Nothing reads while the test writes, so a larger write could block for good.
        QVERIFY(data.size() < 65536); // the pipe holds it all
        QCOMPARE(::write(ends[1], data.constData(), size_t(data.size())), ssize_t(data.size()));
        // Closing the write end gives the reader its end of data. For the open pipe it stays open
        // during the call, which therefore has to return without waiting for that end.
        if (source == "pipe")
            ::close(ends[1]);
        values = zev::native::readSessionValues(ends[0]);
        ::close(ends[0]);
        if (source != "pipe")
            ::close(ends[1]);
    }
    QCOMPARE(decoded(values), expected);
}

QTEST_GUILESS_MAIN(TestSessionValues)
#include "tst_sessionvalues.moc"
