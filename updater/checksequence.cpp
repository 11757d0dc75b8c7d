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
    baseUrl = updateBaseUrl();
    requestUrl = urlFromText(baseUrl.toString() + manifestName);
    if (stagingDir.isEmpty())
        initStagingDir();
    readLocalVersion();
    if (createUpdateFile())
        fileRequest(requestUrl);
    else
        emit sysFinished();
}

void TovrinUpdater::requestFileIndex()
{
    baseUrl = updateBaseUrl();
    requestUrl = urlFromText(baseUrl.toString() + fileIndexName);
    if (stagingDir.isEmpty())
        initStagingDir();
    readLocalVersion();
    if (createUpdateFile())
        fileRequest(requestUrl);
    else
        emit sysFinished();
}

void TovrinUpdater::httpFinished()
{
    const auto releaseTransfer = [this] {
        if (downloadFile) {
            downloadFile->close();
            delete downloadFile;
            downloadFile = nullptr;
        }
        if (reply) {
            reply->deleteLater();
            reply = nullptr;
        }
    };
    const auto fetch = [this] {
        if (createUpdateFile())
            fileRequest(requestUrl);
        else
            emit sysFinished();
    };

    manifestDone = false;
    fileIndexDone = false;
    selfUpdateDone = false;
    if (!reply || reply->error() != QNetworkReply::NoError) {
        // The partial body stays on disk; nothing is recorded.
        if (downloadFile)
            downloadFile->close();
        emit sysFinished();
        return;
    }
    httpReadyRead(); // anything still buffered

    const QString arrived = requestUrl.fileName(QUrl::FullyDecoded);
    qDebug() << "down finish" << (downloadFile ? downloadFile->fileName() : QString());
    qDebug() << "down finish" << arrived;
    if (arrived == manifestName) {
        manifestDone = true;
        if (!loadServerDocument()) {
            releaseTransfer();
            return;
        }
    } else if (arrived.contains(places::updaterExeName)) {
        selfUpdateDone = true;
        setUpdateFlag();
        extractUpdateFile();
    } else if (arrived == fileIndexName) {
        fileIndexDone = true;
        if (!loadServerDocument()) {
            releaseTransfer();
            return;
        }
    } else {
        ++fileIndexPos; // now past the entry that arrived
        extractUpdateFile();
    }

    const bool intact = checkMD5();
    if (!intact) {
        if (++retryCount > retryLimit) {
            releaseTransfer();
            emit sysFinished();
            return;
        }
        if (!selfUpdateDone && !manifestDone && !fileIndexDone)
            --fileIndexPos; // the same entry is fetched again below
    }
    releaseTransfer();

    if (selfUpdateDone) {
        if (!intact) {
            fetch();
            return;
        }
        writeExeResource(installToolResourceId,
                         walletDir + QLatin1Char('/') + places::installToolExeName);
        startInstallTool(true);
        emit sysFinished();
        return;
    }

    if (manifestDone) {
        const QString installedUpdater = walletDir + QLatin1Char('/') + places::updaterExeName;
        const QString installedVersion = fileVersion(installedUpdater);
        bool fetchPackage = false;
        if (!installedVersion.isEmpty()) {
            fetchPackage = versioncompare::compare(installedVersion, manifest.updateVersion) < 0;
        } else {
            const QString digest = fileMd5(installedUpdater);
            fetchPackage = digest.isEmpty() || digest != manifest.updateSystemMd5;
        }
        if (fetchPackage)
            requestUrl =
                urlFromText(manifest.updateUrl + manifest.updateSystemName + QLatin1Char('.') +
                            manifest.updateSystemMd5 + QStringLiteral(".zip"));
        else
            requestUrl = urlFromText(manifest.updateUrl + manifest.updateIndexFile);
        fetch();
        return;
    }

    if (fileIndexDone) {
        if (fileCount == 0) {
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
            fetch();
        } else {
            qDebug() << "all files is update";
            writeLocalVersion();
            emit sysFinished();
        }
        return;
    }

    // The package of a listed file.
    if (fileIndexPos == fileIndex.fileList.size() || fileCount == 0) {
        finishStaging();
        emit sysFinished();
        return;
    }
    findNextPendingFile();
    qDebug() << fileIndexPos << "/" << fileCount;
    if (fileIndexPos < fileCount) {
        requestUrl = packageUrl(fileIndex, fileIndexPos);
        fetch();
    } else {
        qDebug() << "files is update over";
        finishStaging();
        emit sysFinished();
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
