/*
 * Pins down which strings pathrules accepts as a relative path and which as a single path
 * component. Qt Test calls the slot ending in _data first to fill a table, then runs the slot of
 * the same name once per row, fetching the columns by name. Several refused rows are spellings
 * that Windows resolves to a different place or file than the text suggests. The expected results
 * are the same on every platform.
 */
#include "pathrules.h"

#include <QtTest>

class TestPathRules : public QObject
{
    Q_OBJECT

private slots:
    void relativePaths_data();
    void relativePaths();
    void components_data();
    void components();
};

void TestPathRules::relativePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "ZEVCOINWallet.exe" << true;
    QTest::newRow("subdirectory") << "plugins/platforms/qwindows.dll" << true;
    QTest::newRow("dots inside a name") << "a..b/c...d" << true;
    QTest::newRow("non-ASCII") << "文档/说明.txt" << true;
    QTest::newRow("leading dot-dot") << "../evil.exe" << false;
    QTest::newRow("inner dot-dot") << "a/../../evil.exe" << false;
    QTest::newRow("trailing dot-dot") << "a/.." << false;
    // Windows separates at backslashes too; a split at '/' alone would see one harmless name here.
    QTest::newRow("dot-dot behind backslash") << "a\\..\\evil.exe" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("leading backslash") << "\\Windows\\evil.dll" << false;
    // Without a slash after the colon, Windows takes this relative to the current directory of
    // drive C, so looking for a leading slash does not catch it.
    QTest::newRow("drive letter") << "C:evil.exe" << false;
    QTest::newRow("drive path") << "c:/Windows/evil.dll" << false;
    // What the system call sees differs from what a string compare sees.
    QTest::newRow("NUL after dot-dot") << QString("..") + QChar(0) + "/" + ".." + QChar(0) + "/etc/cron.d/x" << false;
    QTest::newRow("NUL after the tool's name") << QString("ZEVUpTool.exe") + QChar(0) << false;
    QTest::newRow("line feed") << "a\nb.dll" << false;
    QTest::newRow("DEL") << QString("a") + QChar(0x7f) << false;
    // Win32 drops a trailing dot, so this would open ZEVUpTool.exe although the two strings
    // compare unequal.
    QTest::newRow("trailing dot") << "ZEVUpTool.exe." << false;
    QTest::newRow("trailing space") << "lib /b.dll" << false;
    QTest::newRow("short name") << "ZEVUPT~1.EXE" << false;
    QTest::newRow("short folder name") << "PROGRA~1/b.dll" << false;
    QTest::newRow("tilde without digits") << "backup~/a~b.dll" << true;
    QTest::newRow("stream") << "a.dll:evil" << false;
    QTest::newRow("empty and dot components") << "./a//b.dll" << true;
}

void TestPathRules::relativePaths()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(pathrules::isSafeRelativePath(path), safe);
}

void TestPathRules::components_data()
{
    QTest::addColumn<QString>("component");
    QTest::addColumn<bool>("safe");
    QTest::newRow("release") << "42" << true;
    QTest::newRow("digest") << "0123456789abcdef0123456789abcdef" << true;
    QTest::newRow("slash") << "4/2" << false;
    QTest::newRow("backslash") << "4\\2" << false;
    QTest::newRow("colon") << "C:" << false;
    QTest::newRow("dot-dot") << ".." << false;
    QTest::newRow("NUL") << QString("7") + QChar(0) << false;
    QTest::newRow("trailing space") << "7 " << false;
}

void TestPathRules::components()
{
    QFETCH(QString, component);
    QFETCH(bool, safe);
    QCOMPARE(pathrules::isSafePathComponent(component), safe);
}

QTEST_GUILESS_MAIN(TestPathRules)
#include "tst_pathrules.moc"
