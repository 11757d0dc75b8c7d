#include "tovrinupdater.h"

#include "places.h"
#include "updatebaseurl.h"
#include "versioncompare.h"

#include <QDebug>
#include <QFile>
#include <QNetworkReply>

namespace {

constexpr int retryLimit = 5; // the sixth failed digest check ends the run
constexpr quint16 installToolResourceId = 104;

const QString manifestName = QStringLiteral("config.json");
const QString fileIndexName = QStringLiteral("file_index.json");

QUrl urlFromText(const QString &text)
{
    return QUrl(text, QUrl::TolerantMode);
}

// Release numbers are unsigned 32-bit decimals; anything else counts as 0.
quint32 releaseNumber(const QString &text)
{
    bool ok = false;
    const uint number = text.toUInt(&ok, 10);
    return ok ? number : 0;
}

QUrl packageUrl(const ServerFileIndex &fileIndex, int position)
{
    const UpdateFileEntry &entry = fileIndex.fileList.at(position);
    return urlFromText(fileIndex.updateUrl + entry.fileName + QLatin1Char('.') + entry.hash +
                       QStringLiteral(".zip"));
}

} // namespace

void TovrinUpdater::requestManifest()
{
    requestDocument(manifestName);
}

void TovrinUpdater::requestFileIndex()
{
    requestDocument(fileIndexName);
}

void TovrinUpdater::requestDocument(const QString &name)
{
    baseUrl = updateBaseUrl();
    requestUrl = signatureFirst(urlFromText(baseUrl.toString() + name));
    if (stagingDir.isEmpty())
        initStagingDir();
    readLocalVersion();
    fetchRequestUrl();
}

void TovrinUpdater::fetchRequestUrl()
{
    if (createUpdateFile()) {
        fileRequest(requestUrl);
        limitTransfer();
    } else {
        emit sysFinished();
    }
}

void TovrinUpdater::releaseTransfer()
{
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
    manifestDone = false;
    fileIndexDone = false;
    selfUpdateDone = false;
    if (reply && downloadFile && !bodyPlaced)
        placeBody(); // a reply without a body
    if (fetchWhole) {
        releaseTransfer();
        fetchRequestUrl(); // the record is gone: a whole fetch
        return;
    }
    if (!reply || reply->error() != QNetworkReply::NoError || transferOverLimit) {
        // The partial body stays on disk; nothing is recorded.
        if (downloadFile)
            downloadFile->close();
        reportMissingSignature();
        emit sysFinished();
        return;
    }
    httpReadyRead(); // anything still buffered
    if (!resumeRecord.isEmpty())
        QFile::remove(resumeRecord); // arrived whole

    const QString arrived = requestUrl.fileName(QUrl::FullyDecoded);
    qDebug() << "down finish" << (downloadFile ? downloadFile->fileName() : QString());
    qDebug() << "down finish" << arrived;
    if (isSignatureTransfer())
        signatureArrived();
    else if (arrived == manifestName)
        manifestArrived();
    else if (arrived.contains(places::updaterExeName))
        updaterPackageArrived();
    else if (arrived == fileIndexName)
        fileIndexArrived();
    else
        listedFileArrived();
}

bool TovrinUpdater::mayFetchAgain()
{
    if (++retryCount <= retryLimit)
        return true;
    releaseTransfer();
    emit sysFinished();
    return false;
}

bool TovrinUpdater::updaterPackageNeeded() const
{
    const QString installedUpdater = walletDir + QLatin1Char('/') + places::updaterExeName;
    const QString installedVersion = fileVersion(installedUpdater);
    if (!installedVersion.isEmpty())
        return versioncompare::compare(installedVersion, manifest.updateVersion) < 0;
    const QString digest = fileMd5(installedUpdater);
    return digest.isEmpty() || digest != manifest.updateSystemMd5;
}

void TovrinUpdater::manifestArrived()
{
    manifestDone = true;
    const bool read = loadServerDocument();
    releaseTransfer();
    if (!read)
        return;
    if (updaterPackageNeeded())
        requestUrl = urlFromText(manifest.updateUrl + manifest.updateSystemName + QLatin1Char('.') +
                                 manifest.updateSystemMd5 + QStringLiteral(".zip"));
    else
        requestUrl = signatureFirst(urlFromText(manifest.updateUrl + manifest.updateIndexFile));
    fetchRequestUrl();
}

void TovrinUpdater::updaterPackageArrived()
{
    selfUpdateDone = true;
    setUpdateFlag();
    extractUpdateFile();
    const bool intact = checkMD5();
    if (intact && refusedBySignedDigest())
        return;
    if (!intact && !mayFetchAgain())
        return;
    releaseTransfer();
    if (!intact) {
        fetchRequestUrl(); // the same package again
        return;
    }
    writeExeResource(installToolResourceId,
                     walletDir + QLatin1Char('/') + places::installToolExeName);
    startInstallTool(true);
    emit sysFinished();
}

void TovrinUpdater::fileIndexArrived()
{
    fileIndexDone = true;
    const bool read = loadServerDocument();
    releaseTransfer();
    if (!read)
        return;
    if (fileCount == 0 || isOlderRelease()) {
        emit sysFinished();
        return;
    }
    if (releaseNumber(fileIndex.version) <= releaseNumber(localVersion)) {
        qDebug() << "version is latest";
        emit sysFinished();
        return;
    }
    findNextPendingFile();
    if (fileIndexPos < fileCount) {
        baseUrl = urlFromText(fileIndex.updateUrl);
        requestUrl = packageUrl(fileIndex, fileIndexPos);
        if (!takeStagedCopy(fileIndex.fileList.at(fileIndexPos))) {
            fetchRequestUrl();
            return;
        }
        ++fileIndexPos; // arrived with an earlier run
        continueListedFiles();
        return;
    }
    qDebug() << "all files is update";
    writeLocalVersion();
    emit sysFinished();
}

void TovrinUpdater::listedFileArrived()
{
    // Listed packages are asked for only once the file index has given files
    // (fileCount stays 0 until then). Anything else arriving here is a
    // document under another name, and taking it for the last package would
    // record an empty release as staged.
    if (fileCount == 0) {
        qDebug() << "not a listed file" << requestUrl.path(QUrl::FullyDecoded);
        releaseTransfer();
        emit sysFinished();
        return;
    }
    ++fileIndexPos; // now past the entry that arrived
    extractUpdateFile();
    const bool intact = checkMD5();
    if (intact && refusedBySignedDigest())
        return;
    if (!intact) {
        if (!mayFetchAgain())
            return;
        --fileIndexPos; // the same entry is fetched again below
    }
    releaseTransfer();
    continueListedFiles();
}

void TovrinUpdater::continueListedFiles()
{
    for (;;) {
        // The position is past the last entry only when it arrived intact (a
        // failed check moved it back): then staging is finished.
        if (fileIndexPos == fileIndex.fileList.size()) {
            finishStaging();
            emit sysFinished();
            return;
        }
        findNextPendingFile();
        qDebug() << fileIndexPos << "/" << fileCount;
        if (fileIndexPos >= fileCount) {
            qDebug() << "files is update over";
            finishStaging();
            emit sysFinished();
            return;
        }
        requestUrl = packageUrl(fileIndex, fileIndexPos);
        if (!takeStagedCopy(fileIndex.fileList.at(fileIndexPos))) {
            fetchRequestUrl();
            return;
        }
        ++fileIndexPos; // arrived with an earlier run
    }
}

void TovrinUpdater::findNextPendingFile()
{
    while (fileIndexPos < fileCount && fileIndexPos < fileIndex.fileList.size()) {
        const UpdateFileEntry &entry = fileIndex.fileList.at(fileIndexPos);
        const QString installed = walletDir + QLatin1Char('/') + entry.fileName;
        const QString installedVersion = fileVersion(installed);
        if (!installedVersion.isEmpty()) {
            // A file with a version resource is judged by its version alone.
            if (versioncompare::compare(installedVersion, entry.version) < 0) {
                pendingFiles.append(entry);
                return;
            }
            ++fileIndexPos;
            continue;
        }
        const QString digest = fileMd5(installed);
        if (!digest.isEmpty() && digest == entry.hash) {
            ++fileIndexPos;
            continue;
        }
        pendingFiles.append(entry);
        return;
    }
}
