#include "tovrinupdater.h"

#include "packageowner.h"
#include "places.h"
#include "transfer.h"
#include "updatebaseurl.h"
#include "versioncompare.h"

#include <QDebug>
#include <QFile>
#include <QNetworkReply>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const QString refreshSuffix = QStringLiteral(".refresh");

constexpr int retryLimit = 5; // the sixth failed digest check ends the run
// Threads beside the main one that digest installed files: more would only
// wait on the same disk.
constexpr int maxCheckHelpers = 3;

QUrl urlFromText(const QString &text)
{
    return QUrl(text, QUrl::TolerantMode);
}

} // namespace

void TovrinUpdater::requestManifest()
{
    requestDocument(Request::Manifest, places::manifestName);
}

void TovrinUpdater::requestFileIndex()
{
    requestDocument(Request::FileIndex, places::fileIndexName);
}

void TovrinUpdater::requestDocument(Request::Kind kind, const QString &name)
{
    if (!readWalletChannel()) {
        finish(Outcome::NothingToDo);
        return;
    }
    baseUrl = updateBaseUrl();
    // Each channel but the stable one has its own folder below the base URL.
    if (walletChannel != releasemodel::stableChannel())
        baseUrl = urlFromText(baseUrl.toString() + walletChannel + QLatin1Char('/'));
    if (stagingDir.isEmpty())
        initStagingDir();
    readLocalVersion();
    queueDocument(kind, urlFromText(baseUrl.toString() + name));
    fetchNext();
}

Request TovrinUpdater::request(Request::Kind kind, const QUrl &url, int entry, int patch) const
{
    Request made{kind, url, stagedPathFor(stagingDir, fileIndex.version, url, baseUrl), entry};
    made.patch = patch;
    // A listed file lies where the release model says, below its release,
    // whatever its URL decodes to: the install tool looks for it there.
    if (kind == Request::ListedPackage || kind == Request::ListedPatch)
        made.stagedPath = listedStagedPath(entry, patch);
    if (refreshingManifest && !made.stagedPath.isEmpty())
        made.stagedPath += refreshSuffix;
    // A patch is listed with its size, signed or not.
    if (kind == Request::ListedPatch) {
        made.sizeLimit = fileIndex.filePatches.value(entry).value(patch).size;
        return made;
    }
    // With keys, a server that never stops sending would otherwise fill the
    // disk: each kind has its cap.
    if (signaturesRequired()) {
        switch (kind) {
        case Request::Signature:
            made.sizeLimit = releasesignature::maxSignatureFileBytes;
            break;
        case Request::Manifest:
        case Request::FileIndex:
            made.sizeLimit = maxDocumentBytes;
            break;
        case Request::UpdaterPackage:
            made.sizeLimit = manifest.updateSystemPackageSize;
            break;
        case Request::ListedPackage:
            made.sizeLimit = fileIndex.filePackageSize.value(entry, -1);
            break;
        case Request::ListedPatch:
            break;
        }
    }
    return made;
}

void TovrinUpdater::queueDocument(Request::Kind kind, const QUrl &url)
{
    if (signaturesRequired())
        queue.append(request(Request::Signature, signatureOf(url)));
    queue.append(request(kind, url));
}

void TovrinUpdater::fetchNext()
{
    if (queue.isEmpty()) {
        finish(Outcome::DocumentRefused);
        return;
    }
    current = queue.takeFirst();
    fetchCurrent();
}

void TovrinUpdater::fetchCurrent()
{
    if (createUpdateFile()) {
        fileRequest(current.url);
        limitTransfer();
    } else {
        // No staged path: the server's names would lead out of the staging
        // directory.
        finish(current.stagedPath.isEmpty() ? Outcome::DocumentRefused : Outcome::StagingFailed);
    }
}

void TovrinUpdater::releaseTransfer()
{
    heldBody = QByteArray();
    holdingBody = false;
    if (downloadFile) {
        downloadFile->close();
        delete downloadFile;
        downloadFile = nullptr;
    }
    if (reply) {
        reply->deleteLater();
        reply = nullptr;
    }
}

void TovrinUpdater::httpFinished()
{
    if (reply && (downloadFile || holdingBody) && !bodyPlaced && !placeBody())
        return; // a reply without a body, whose staged file could not be made
    if (fetchWhole) {
        releaseTransfer();
        fetchCurrent(); // the record is gone: a whole fetch
        return;
    }
    if (!reply || reply->error() != QNetworkReply::NoError || transferOverLimit) {
        reportOverLimit();
        reportFailedTransfer();
        if (current.kind == Request::ListedPatch) {
            patchNotFetched();
            return;
        }
        if (refreshingManifest && !transferOverLimit) {
            manifestNotRefreshed();
            return;
        }
        // The partial body stays on disk for a later run to resume; nothing
        // is recorded.
        if (downloadFile)
            downloadFile->close();
        removeRefusedBody();
        reportMissingSignature();
        const bool answered =
            reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        if (transferOverLimit)
            finish(current.isPackage() ? Outcome::PackageRefused : Outcome::DocumentRefused);
        else if (current.kind == Request::Signature && answered)
            finish(Outcome::DocumentRefused); // the server offers no signed release
        else
            finish(Outcome::ServerFailure);
        return;
    }
    httpReadyRead(); // anything still buffered
    if (runEnded)
        return; // the staged file could not be made
    if (!resumeRecord.isEmpty())
        QFile::remove(resumeRecord); // arrived whole

    qDebug() << "down finish" << (downloadFile || holdingBody ? current.stagedPath : QString());
    qDebug() << "down finish" << current.url.fileName(QUrl::FullyDecoded);
    switch (current.kind) {
    case Request::Signature:
        signatureArrived();
        break;
    case Request::Manifest:
        manifestArrived();
        break;
    case Request::UpdaterPackage:
        updaterPackageArrived();
        break;
    case Request::FileIndex:
        fileIndexArrived();
        break;
    case Request::ListedPackage:
        listedFileArrived();
        break;
    case Request::ListedPatch:
        patchArrived();
        break;
    }
}

void TovrinUpdater::removeRefusedBody()
{
    // Bytes beyond the limit, or an error page in place of the body (what a
    // cut package left is kept: the answer was not written to it).
    if (!transferOverLimit && (resumeFrom > 0 || !transfer::isErrorPage(reply)))
        return;
    const QString stagedPath = downloadFile ? downloadFile->fileName() : current.stagedPath;
    if (stagedPath.isEmpty())
        return;
    QFile::remove(transfer::resumeRecordPath(stagedPath));
    QFile::remove(stagedPath);
}

bool TovrinUpdater::mayFetchAgain()
{
    if (++retryCount <= retryLimit)
        return true;
    releaseTransfer();
    finish(Outcome::PackageRefused);
    return false;
}

bool TovrinUpdater::updaterPackageNeeded() const
{
    // A release may come without an updater: the installed one stays.
    if (!manifest.offersUpdater())
        return false;
    const QString installedUpdater = walletDir + QLatin1Char('/') + places::updaterExeName;
    const QString installedVersion = fileVersion(installedUpdater);
    bool needed = false;
    if (!installedVersion.isEmpty()) {
        needed = versioncompare::compare(installedVersion, manifest.updateVersion) < 0;
    } else {
        const QString digest = fileMd5(installedUpdater);
        needed = digest.isEmpty() || digest != manifest.updateSystemMd5;
    }
    if (!needed)
        return false;
    // A file the system's package manager installed is its to replace: a
    // copy from the server would leave the package lying about its files.
    const QString package = platform::owningPackage(installedUpdater);
    if (!package.isEmpty()) {
        qDebug() << "updater updates are left to the package manager:" << installedUpdater
                 << "belongs to package" << package;
        return false;
    }
    return true;
}

void TovrinUpdater::manifestArrived()
{
    const bool read = loadServerDocument();
    releaseTransfer();
    if (!read)
        return;
    if (refreshingManifest) {
        installWithRefreshedManifest();
        return;
    }
    // Nothing of a release (its updater neither) reaches a wallet outside
    // its share: the manifest stays staged, so a halted release already
    // staged is refused at its install.
    if (!isOfferedHere()) {
        finish(Outcome::UpToDate);
        return;
    }
    if (!updaterPackageNeeded()) {
        queueDocument(Request::FileIndex,
                      urlFromText(manifest.updateUrl + manifest.updateIndexFile));
    } else {
        // Refused before a byte of it is asked for.
        const QString unsized = signaturesRequired() ? unsizedUpdaterRefusal(manifest) : QString();
        if (!unsized.isEmpty()) {
            refuseDocument(unsized, true);
            return;
        }
        queue.append(
            request(Request::UpdaterPackage,
                    urlFromText(manifest.updateUrl + releasemodel::updaterPackageName(manifest))));
    }
    fetchNext();
}

void TovrinUpdater::updaterPackageArrived()
{
    setUpdateFlag();
    extractUpdateFile();
    const bool intact = checkMD5();
    if (intact && refusedBySignedDigest())
        return;
    if (!intact && !mayFetchAgain())
        return;
    releaseTransfer();
    if (!intact) {
        fetchCurrent(); // the same package again
        return;
    }
    writeExeResource(places::installToolResourceId,
                     walletDir + QLatin1Char('/') + places::installToolExeName);
    startInstallTool(true);
    finish(Outcome::UpdaterStaged);
}

void TovrinUpdater::fileIndexArrived()
{
    const bool read = loadServerDocument();
    releaseTransfer();
    if (!read)
        return;
    if (fileCount == 0 || isOlderRelease()) {
        finish(Outcome::DocumentRefused);
        return;
    }
    if (versioncompare::releaseNumber(fileIndex.version) <=
        versioncompare::releaseNumber(localVersion)) {
        qDebug() << "version is latest";
        finish(Outcome::UpToDate);
        return;
    }
    plan = planDownloads(fileIndex, localFacts());
    planStep = 0;
    aheadStep = 0;
    if (plan.files.isEmpty()) {
        qDebug() << "all files is update";
        writeLocalVersion();
        finish(Outcome::UpToDate);
        return;
    }
    // Listed packages are staged below the release, by their path under the
    // file index's URL.
    baseUrl = urlFromText(fileIndex.updateUrl);
    workThroughPlan(true);
}

void TovrinUpdater::workThroughPlan(bool first)
{
    for (;;) {
        if (planStep >= plan.files.size()) {
            qDebug() << fileCount << "/" << fileCount;
            qDebug() << "files is update over";
            finish(finishStaging() ? Outcome::Staged : Outcome::StagingFailed);
            return;
        }
        const PlannedFile &file = plan.files.at(planStep);
        if (!first)
            qDebug() << file.entry << "/" << fileCount;
        first = false;
        if (!file.staged) {
            current = listedRequest(file.entry, file.patch);
            if (!takeAhead())
                fetchCurrent();
            if (!runEnded)
                fetchAhead();
            return;
        }
        qDebug() << "staged already" << fileIndex.fileList.at(file.entry).fileName;
        if (!plannedFileDone())
            return;
    }
}

Request TovrinUpdater::listedRequest(int entry, int patch) const
{
    const UpdateFileEntry &listed = fileIndex.fileList.at(entry);
    // Such a name arrives as the updater package and is handled as one.
    if (listed.fileName.contains(places::updaterExeName))
        return request(Request::UpdaterPackage,
                       urlFromText(fileIndex.updateUrl +
                                   releasemodel::packageName(listed.fileName, listed.hash)),
                       entry);
    if (patch >= 0) {
        const filepatches::FilePatch &offered = fileIndex.filePatches.at(entry).at(patch);
        return request(Request::ListedPatch,
                       urlFromText(fileIndex.updateUrl +
                                   filepatches::patchName(listed.fileName, offered.from,
                                                          listed.hash, offered.format)),
                       entry, patch);
    }
    return request(
        Request::ListedPackage,
        urlFromText(fileIndex.updateUrl + releasemodel::packageName(listed.fileName, listed.hash)),
        entry);
}

QString TovrinUpdater::listedStagedPath(int entry, int patch) const
{
    if (entry < 0 || entry >= fileIndex.fileList.size())
        return QString();
    const UpdateFileEntry &listed = fileIndex.fileList.at(entry);
    const filepatches::FilePatches offered = fileIndex.filePatches.value(entry);
    if (patch >= offered.size())
        return QString();
    const QString name =
        patch < 0 ? releasemodel::packageName(listed.fileName, listed.hash)
                  : filepatches::patchName(listed.fileName, offered.at(patch).from, listed.hash,
                                           offered.at(patch).format);
    const QString path =
        stagingDir + QLatin1Char('/') + releasemodel::stagedFileName(fileIndex.version, name);
    return isInsideStaging(path, stagingDir) ? path : QString();
}

bool TovrinUpdater::plannedFileDone()
{
    const int entry = plan.files.at(planStep).entry;
    ++planStep;
    if (entry + 1 < fileIndex.fileList.size())
        return true;
    // The index's last entry: nothing after it can differ.
    finish(finishStaging() ? Outcome::Staged : Outcome::StagingFailed);
    return false;
}

void TovrinUpdater::listedFileArrived()
{
    extractUpdateFile();
    const bool intact = checkMD5();
    if (intact && refusedBySignedDigest())
        return;
    if (!intact && !mayFetchAgain())
        return;
    releaseTransfer();
    if (!intact) {
        // The same entry again; it stays listed once.
        qDebug() << current.entry << "/" << fileCount;
        fetchCurrent();
        return;
    }
    if (plannedFileDone())
        workThroughPlan(false);
}

QVector<LocalFacts> TovrinUpdater::localFacts() const
{
    const int count = fileIndex.fileList.size();
    QVector<LocalFacts> facts(count);
    LocalFacts *const out = facts.data();
    // Most of a check is reading and digesting the installed files: every
    // core takes the next entry until none is left. Nothing here logs, so
    // the log's order does not depend on the threads.
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int entry = next++; entry < count; entry = next++) {
            const QString installed =
                walletDir + QLatin1Char('/') + fileIndex.fileList.at(entry).fileName;
            LocalFacts &fact = out[entry];
            fact.installedVersion = fileVersion(installed);
            // A file with a version resource is judged by its version alone;
            // it is digested only to choose among the patches offered for it.
            if (fact.installedVersion.isEmpty() || !fileIndex.filePatches.value(entry).isEmpty())
                fact.installedMd5 = fileMd5(installed);
            fact.stagedIntact = stagedIntact(entry);
        }
    };
    const int helpers = qBound(0, QThread::idealThreadCount() - 1, maxCheckHelpers);
    std::vector<std::thread> threads;
    for (int helper = 0; helper < helpers && helper + 1 < count; ++helper)
        threads.emplace_back(work);
    work();
    for (std::thread &thread : threads)
        thread.join();
    return facts;
}

void TovrinUpdater::installWithRefreshedManifest()
{
    refreshingManifest = false;
    // The signature first: the tool reads the pair, each with the other.
    for (const QString &name :
         {places::manifestName + releasesignature::signatureSuffix, places::manifestName}) {
        const QString kept = stagingDir + QLatin1Char('/') + name;
        QFile::remove(kept);
        if (!QFile::rename(kept + refreshSuffix, kept))
            qDebug() << "manifest not refreshed" << kept;
    }
    qDebug() << "manifest refreshed release" << manifest.release << "rollout"
             << releasemodel::rolloutShare(manifest);
    startInstall();
}

void TovrinUpdater::manifestNotRefreshed()
{
    refreshingManifest = false;
    releaseTransfer();
    queue.clear();
    for (const QString &name :
         {places::manifestName + releasesignature::signatureSuffix, places::manifestName})
        QFile::remove(stagingDir + QLatin1Char('/') + name + refreshSuffix);
    qDebug() << "manifest not refreshed" << current.url.toDisplayString() << "the staged one stays";
    startInstall();
}
