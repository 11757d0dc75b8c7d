// What a check fetches once the file index has arrived, decided in one
// place from the index and what the wallet and the staging directory hold.
#include "downloadplan.h"

#include <QtTest>

namespace {

// Exercises planDownloads, which works out from a file index and the facts about local files what
// still has to be fetched. The facts are matched to the index entries by position, so a test lists
// both in the same order. Each table row fills an index by hand, calls planDownloads once and
// inspects the plan, without network or disk access. One test settles whether a file is planned at
// all, the other which patch is chosen for it.
const QString digestA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString digestB = QStringLiteral("fedcba9876543210fedcba9876543210");

} // namespace

class TestDownloadPlan : public QObject
{
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
    void patchChosen_data();
    void patchChosen();
};

void TestDownloadPlan::plan_data()
{
    // One listed entry "a.dll" (version `listedVersion`, digest A) between
    // two current ones; `facts` describe a.dll.
    QTest::addColumn<QString>("listedVersion");
    QTest::addColumn<QString>("installedVersion");
    QTest::addColumn<QString>("installedMd5");
    QTest::addColumn<bool>("stagedIntact");
    QTest::addColumn<bool>("planned");
    QTest::newRow("missing") << ""
                             << ""
                             << "" << false << true;
    QTest::newRow("same digest") << ""
                                 << "" << digestA << false << false;
    QTest::newRow("other digest") << ""
                                  << "" << digestB << false << true;
    // Upper-case hex counts as a different file here, whereas TovrinUpdater::checkMD5 accepts
    // either case for a finished transfer.
    QTest::newRow("digest compared exactly") << ""
                                             << "" << digestA.toUpper() << false << true;
    QTest::newRow("older version") << "1.0.10.0"
                                   << "1.0.9.0"
                                   << "" << false << true;
    QTest::newRow("newer version installed") << "1.0.9.0"
                                             << "1.0.10.0"
                                             << "" << false << false;
    // With equal versions the differing digest B is not consulted, so nothing is fetched.
    QTest::newRow("version decides, not the digest") << "1.0.6.0"
                                                     << "1.0.6.0" << digestB << false << false;
    // Differs from the "missing" row only in the installed version, which is enough to keep the
    // file out of the plan.
    QTest::newRow("listed without version") << ""
                                            << "1.0.6.0"
                                            << "" << false << false;
    // A staged file stays in the plan, marked as staged, so that it still counts among the pending
    // files.
    QTest::newRow("differs, staged by an earlier run") << ""
                                                       << ""
                                                       << "" << true << true;
}

void TestDownloadPlan::plan()
{
    QFETCH(QString, listedVersion);
    QFETCH(QString, installedVersion);
    QFETCH(QString, installedMd5);
    QFETCH(bool, stagedIntact);
    QFETCH(bool, planned);
    ServerFileIndex index;
    index.version = "12";
    // The neighbours list digest B, which `current` matches, so only a.dll at position 1 can be
    // planned. An entry number off by one would show up below.
    index.fileList = {
        {"first.dll", "", digestB}, {"a.dll", listedVersion, digestA}, {"last.dll", "", digestB}};
    const LocalFacts current{QString(), digestB, false};
    const QVector<LocalFacts> facts{
        current, {installedVersion, installedMd5, stagedIntact}, current};

    const DownloadPlan plan = planDownloads(index, facts);
    if (!planned) {
        QVERIFY(plan.files.isEmpty());
        return;
    }
    QCOMPARE(plan.files.size(), 1);
    QCOMPARE(plan.files.first().entry, 1);
    QCOMPARE(plan.files.first().staged, stagedIntact);
    QCOMPARE(plan.pendingFiles(index), UpdateFileList{index.fileList.at(1)});
}

// A differing file is fetched as the patch from what is installed, when the
// index offers one; which one does not depend on the patches' order.
void TestDownloadPlan::patchChosen_data()
{
    QTest::addColumn<QString>("installedVersion");
    QTest::addColumn<QString>("installedMd5");
    QTest::addColumn<int>("patch"); // -1: the package
    // patchChosen() spells this digest out again as the source of its second patch, so the two
    // must stay identical.
    const QString digestC = QStringLiteral("cccccccccccccccccccccccccccccccc");
    QTest::newRow("from the first") << "" << digestB << 0;
    QTest::newRow("from the second") << "" << digestC << 1;
    QTest::newRow("from none of them") << "" << QString(32, QLatin1Char('d')) << -1;
    QTest::newRow("missing file") << ""
                                  << "" << -1;
    QTest::newRow("digest compared exactly") << "" << digestC.toUpper() << -1;
    // The version alone makes the file outdated (9 is below 10); digest C then only selects patch
    // 1.
    QTest::newRow("older version, digest taken for the patch") << "1.0.9.0" << digestC << 1;
}

void TestDownloadPlan::patchChosen()
{
    QFETCH(QString, installedVersion);
    QFETCH(QString, installedMd5);
    QFETCH(int, patch);
    ServerFileIndex index;
    index.fileList = {{"a.dll", "1.0.10.0", digestA}};
    // The inner list belongs to a.dll, the only entry. Its positions are the expected `patch`
    // values: digest B leads to 0, digest C to 1.
    index.filePatches = {
        {{digestB, 100, QString(64, QLatin1Char('e'))},
         {QStringLiteral("cccccccccccccccccccccccccccccccc"), 90, QString(64, QLatin1Char('f'))}}};
    const DownloadPlan plan = planDownloads(index, {{installedVersion, installedMd5, false}});
    // Every row must plan the file, since no installed digest equals digest A and no installed
    // version reaches 1.0.10.0. Only the way of fetching it varies.
    QCOMPARE(plan.files.size(), 1);
    QCOMPARE(plan.files.first().patch, patch);
}

QTEST_GUILESS_MAIN(TestDownloadPlan)
#include "tst_downloadplan.moc"
