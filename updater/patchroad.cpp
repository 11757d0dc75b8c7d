#include "tovrinupdater.h"

#include "patchapply.h"
#include "transfer.h"

#include <QDebug>
#include <QFile>
#include <QNetworkReply>

void TovrinUpdater::patchArrived()
{
    const UpdateFileEntry &entry = fileIndex.fileList.at(current.entry);
    const filepatches::FilePatch listed = fileIndex.filePatches.at(current.entry).at(current.patch);
    const QString target = patchedPathOf(current.stagedPath);
    releaseTransfer();
    const bool signedRelease = signaturesRequired();
    const patchapply::Applied applied =
        patchapply::apply(walletDir + QLatin1Char('/') + entry.fileName, current.stagedPath, listed,
                          target, signedRelease);
    QFile::remove(current.stagedPath);
    // Checked as the package's unpacked file would be, and with one line
    // for all that can go wrong.
    QString why = applied.failure;
    if (why.isEmpty() && applied.md5.compare(entry.hash, Qt::CaseInsensitive) != 0)
        why = QStringLiteral("result MD5 differs from the listed ") + entry.hash;
    if (why.isEmpty() && signedRelease &&
        applied.sha256 != fileIndex.fileSha256.value(current.entry))
        why = QStringLiteral("result SHA-256 differs from the signed one");
    if (!why.isEmpty()) {
        QFile::remove(target);
        fallBackToPackage(why);
        return;
    }
    // A patched program stays a program.
    applyStagedMode(target, QFile::permissions(walletDir + QLatin1Char('/') + entry.fileName));
    downloadFile = new QFile(target);
    downloadFile->open(QIODevice::ReadOnly);
    unpackedMd5 = applied.md5;
    checkMD5(); // the arrival's log lines, as for a package; it holds
    releaseTransfer();
    if (plannedFileDone())
        workThroughPlan(false);
}

void TovrinUpdater::patchNotFetched()
{
    QString why;
    if (transferOverLimit)
        why = QStringLiteral("longer than its listed %1 bytes").arg(current.sizeLimit);
    else if (reply)
        why = QStringLiteral("transfer failed: ") + reply->errorString();
    else
        why = QStringLiteral("transfer failed");
    // Nothing of it is kept for a later run: the package comes now.
    if (downloadFile) {
        QFile::remove(transfer::resumeRecordPath(downloadFile->fileName()));
        downloadFile->remove();
    }
    releaseTransfer();
    fallBackToPackage(why);
}

void TovrinUpdater::fallBackToPackage(const QString &why)
{
    // Not a failed download: the package still has all its tries.
    qDebug() << "patch failed" << fileIndex.fileList.at(current.entry).fileName << why
             << "fetching the package";
    current = listedRequest(current.entry, -1);
    fetchCurrent();
}
