// Ordering of file version texts: numeric for dotted decimals, text otherwise.
#include "versioncompare.h"

#include <QtTest>

class TestVersionCompare : public QObject
{
    Q_OBJECT

private slots:
    void compare_data();
    void compare();
};

// Each order is the sign expected for a against b. Rows marked "text" have at least one side that
// is not a plain dotted decimal, which switches the whole comparison to text.
void TestVersionCompare::compare_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow("equal") << "1.0.6.0"
                           << "1.0.6.0" << 0;
    QTest::newRow("two-digit part is newer") << "1.0.9.0"
                                             << "1.0.10.0" << -1;
    QTest::newRow("major wins") << "2.0.0.0"
                                << "1.9.9.9" << 1;
    QTest::newRow("missing part counts as 0") << "1.0.6"
                                              << "1.0.6.0" << 0;
    QTest::newRow("missing part vs 1") << "1.0.6"
                                       << "1.0.6.1" << -1;
    QTest::newRow("leading zeros") << "1.01.0"
                                   << "1.1.0" << 0;
    // Neither second part fits a 64-bit integer, so parts cannot be compared by converting them to
    // one.
    QTest::newRow("beyond 64 bits") << "1.99999999999999999999999"
                                    << "1.100000000000000000000000" << -1;
    QTest::newRow("single numbers") << "9"
                                    << "10" << -1;
    QTest::newRow("empty is smaller than any") << ""
                                               << "1.0.0.0" << -1;
    QTest::newRow("both empty") << ""
                                << "" << 0;
    QTest::newRow("text: case ignored") << "1.0.6.0 Beta"
                                        << "1.0.6.0 BETA" << 0;
    // As text, "1" sorts before "9" in the third part, so 10 comes out smaller than 9.
    QTest::newRow("text: commas compare as text") << "1, 0, 10, 0"
                                                  << "1, 0, 9, 0" << -1;
    QTest::newRow("text: one side not decimal") << "1.0.10.0"
                                                << "1.0.9.0a" << -1;
    QTest::newRow("text: trailing dot") << "1.0."
                                        << "1.0" << 1;
    // The third characters decide: "." sorts before "0".
    QTest::newRow("text: double dot") << "1..0"
                                      << "1.0" << -1;
    // Taken as a digit, the Arabic-Indic three would make both sides equal; as text, its higher
    // code point makes it larger.
    QTest::newRow("text: non-ASCII digit") << QString::fromUtf8("1.٣") << "1.3" << 1;
}

void TestVersionCompare::compare()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    // Only the sign of the result counts, so compare() may return any magnitude.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    QCOMPARE(sign(versioncompare::compare(a, b)), order);
    // Swapping the sides must flip the sign, and equal texts must give 0 both ways.
    QCOMPARE(sign(versioncompare::compare(b, a)), -order);
}

QTEST_GUILESS_MAIN(TestVersionCompare)
#include "tst_versioncompare.moc"
