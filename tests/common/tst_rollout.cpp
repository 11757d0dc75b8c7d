// Where wallet installations stand in a release's rollout: a population of
// installations, each with the number the updater makes and keeps, takes a
// release in the share asked for; one inside a share stays inside a larger
// one; the release number reshuffles who is first. And how the wallet's
// configuration names its channel.
#include "rollout.h"
#include "walletconfig.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int installations = 10000;

} // namespace

class TestRollout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void population_data();
    void population();
    void releaseMixedIn();
    void numberKept_data();
    void numberKept();
    void channelNamed_data();
    void channelNamed();

private:
    QVector<QByteArray> numbers;
};

void TestRollout::initTestCase()
{
    // Numbers of the form the updater makes (numberKept), from a fixed seed
    // so that the figures are the same on every run.
    QRandomGenerator generator(20261218);
    numbers.reserve(installations);
    for (int i = 0; i < installations; ++i) {
        QByteArray bytes(16, Qt::Uninitialized);
        generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), 4);
        numbers.append(bytes.toHex());
    }
    QCOMPARE(QSet<QByteArray>(numbers.cbegin(), numbers.cend()).size(), installations);
}

void TestRollout::population_data()
{
    QTest::addColumn<quint32>("release");
    QTest::newRow("release 12") << 12u;
    QTest::newRow("release 13") << 13u;
    QTest::newRow("release 4294967295") << 4294967295u;
}

void TestRollout::population()
{
    QFETCH(quint32, release);
    const QVector<int> shares{0, 5, 10, 50, 100};
    QVector<int> offered(shares.size());
    for (const QByteArray &number : qAsConst(numbers)) {
        const int place = rollout::placeOf(number, release);
        QVERIFY(place >= 0 && place < 100);
        bool before = false;
        for (int s = 0; s < shares.size(); ++s) {
            const bool inside = rollout::isOffered(place, shares.at(s));
            // Once inside, inside at every larger share.
            QVERIFY(!before || inside);
            before = inside;
            offered[s] += inside;
        }
    }
    for (int s = 0; s < shares.size(); ++s) {
        const double percent = 100.0 * offered.at(s) / installations;
        qInfo("rollout %3d %%: %6.2f %% of %d installations", shares.at(s), percent, installations);
        QVERIFY2(qAbs(percent - shares.at(s)) <= 1.5,
                 qPrintable(QString::number(percent) + " % at " + QString::number(shares.at(s))));
    }
    QCOMPARE(offered.first(), 0);
    QCOMPARE(offered.last(), installations);
}

// The first 10 % of one release are not the first 10 % of the next.
void TestRollout::releaseMixedIn()
{
    int both = 0, first = 0;
    for (const QByteArray &number : qAsConst(numbers)) {
        const bool in12 = rollout::isOffered(rollout::placeOf(number, 12), 10);
        first += in12;
        both += in12 && rollout::isOffered(rollout::placeOf(number, 13), 10);
    }
    // Independent places: about 10 % of the first group, not all of it.
    QVERIFY2(both < first / 4, qPrintable(QString("%1 of %2").arg(both).arg(first)));
}

void TestRollout::numberKept_data()
{
    QTest::addColumn<QByteArray>("before"); // the file's bytes; "-": no file
    QTest::addColumn<bool>("same");         // the number read is these bytes, trimmed
    const QByteArray good = "0123456789abcdef0123456789abcdef";
    QTest::newRow("kept") << good + "\n" << true;
    QTest::newRow("no file") << QByteArray("-") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("upper case") << good.toUpper() << false;
    QTest::newRow("too short") << good.left(31) << false;
    QTest::newRow("too long") << good + "0" << false;
    QTest::newRow("not hex") << QByteArray(32, 'z') << false;
}

// A number is made once and read back ever after; a damaged one is made anew.
void TestRollout::numberKept()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, same);
    QTemporaryDir home;
    const QString path = home.filePath("Roaming/ZEVUpdate.rollout");
    if (before != "-") {
        QVERIFY(QDir().mkpath(home.filePath("Roaming")));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    }
    bool kept = false;
    const QByteArray number = rollout::installationNumber(path, &kept);
    QVERIFY(kept);
    QCOMPARE(number.size(), 32);
    if (same)
        QCOMPARE(number, before.trimmed());
    QCOMPARE(rollout::installationNumber(path, &kept), number);
    QVERIFY(kept);
    // Another installation makes its own.
    QVERIFY(rollout::installationNumber(home.filePath("other"), &kept) != number);
}

void TestRollout::channelNamed_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("channel");
    QTest::newRow("none") << QByteArray("[settings]\nlanguage=English\n") << "";
    QTest::newRow("beta") << QByteArray("[settings]\nlanguage=English\n[update]\nchannel=beta\n")
                          << "beta";
    QTest::newRow("spaces, CRLF") << QByteArray("[update]\r\n  channel = beta \r\n") << "beta";
    QTest::newRow("quoted") << QByteArray("[update]\nchannel=\"beta\"\n") << "beta";
    QTest::newRow("other section") << QByteArray("[settings]\nchannel=beta\n") << "";
    QTest::newRow("section after") << QByteArray("[update]\n[other]\nchannel=beta\n") << "";
    QTest::newRow("commented") << QByteArray("[update]\n;channel=beta\n") << "";
    QTest::newRow("last counts") << QByteArray("[update]\nchannel=beta\nchannel=stable\n")
                                 << "stable";
    QTest::newRow("other key") << QByteArray("[update]\nchannels=beta\n") << "";
    QTest::newRow("as written") << QByteArray("[update]\nchannel=../x\n") << "../x";
}

void TestRollout::channelNamed()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, channel);
    QCOMPARE(walletconfig::channelIn(ini), channel);
}

QTEST_GUILESS_MAIN(TestRollout)
#include "tst_rollout.moc"
