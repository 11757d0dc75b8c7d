#include "tovrinupdater.h"

#include "filedigest.h"
#include "places.h"
#include "transfer.h"
#include "versioncompare.h"

#include <QDebug>
#include <QFile>
#include <QNetworkReply>

// With public keys built in, every server document is fetched after its
// detached signature and must carry a valid one by one of the keys; the
// listed files must also match the signed SHA-256. Without keys none of
// this runs and the sequence is as it always was.

void TovrinUpdater::setPublicKeys(const releasesignature::PublicKeys &keys)
{
    publicKeys = keys;
}

bool TovrinUpdater::signaturesRequired() const
{
    return !publicKeys.isEmpty();
}

QUrl TovrinUpdater::signatureOf(const QUrl &document) const
{
    QUrl url = document;
    url.setPath(document.path(QUrl::FullyDecoded) + releasesignature::signatureSuffix,
                QUrl::DecodedMode);
    return url;
}

void TovrinUpdater::signatureArrived()
{
    documentSignature.clear();
    if (downloadFile && downloadFile->size() <= releasesignature::maxSignatureFileBytes) {
        downloadFile->seek(0);
        documentSignature = downloadFile->readAll();
    }
    releaseTransfer();
    // Queued right behind its signature.
    signedDocument = queue.isEmpty() ? QUrl() : queue.first().url;
    fetchNext();
}

void TovrinUpdater::reportMissingSignature() const
{
    // Only the server's answer says it offers none: a connection that was
    // refused or cut says nothing about signatures.
    if (current.kind == Request::Signature && transfer::httpStatus(reply) != 0)
        qDebug() << "signature missing" << current.url.toDisplayString()
                 << "the server offers no signed release";
}

bool TovrinUpdater::isSignedDocument(const QByteArray &bytes) const
{
    // The signature fetched just before must be this document's own.
    return signedDocument == current.url &&
           releasesignature::isSignedBy(bytes, documentSignature, publicKeys);
}

void TovrinUpdater::refuseDocument(const QString &why, bool signedRelease)
{
    qDebug() << (signedRelease ? "signature refused" : "document refused")
             << current.url.fileName(QUrl::FullyDecoded) << why;
    fileCount = 0;
    finish(Outcome::DocumentRefused);
}

bool TovrinUpdater::isOlderRelease() const
{
    if (!signaturesRequired())
        return false;
    if (versioncompare::releaseNumber(fileIndex.version) >=
        versioncompare::releaseNumber(localVersion))
        return false;
    // Signed once, an old index stays signed: only the recorded release
    // tells a replay from the current one.
    qDebug() << "release refused" << fileIndex.version << "is older than the recorded"
             << localVersion;
    return true;
}

bool TovrinUpdater::checkSha256()
{
    // The digest taken while the file was unpacked, when it was; else read.
    const QString unpacked = downloadFile ? unpackedSha256 : QString();
    unpackedSha256.clear();
    if (!signaturesRequired() || !current.isPackage())
        return true;
    QString expected;
    QString name;
    if (current.kind == Request::UpdaterPackage) {
        // Manifests that name an updater published earlier carry only its
        // MD5, which the signature covers as well.
        expected = manifest.updateSystemSha256;
        name = manifest.updateSystemName;
        if (expected.isEmpty())
            return true;
    } else {
        expected = fileIndex.fileSha256.value(current.entry);
        name = current.entry >= 0 && current.entry < fileIndex.fileList.size()
                   ? fileIndex.fileList.at(current.entry).fileName
                   : QString();
    }
    const QString digest = unpacked.isEmpty() ? filedigest::deviceSha256(downloadFile) : unpacked;
    if (!expected.isEmpty() && digest == expected)
        return true;
    qDebug() << "sha256 fail" << name << digest << "signed" << expected;
    return false;
}

bool TovrinUpdater::refusedBySignedDigest()
{
    if (checkSha256())
        return false;
    // Its MD5 matched, so it is no transfer error but a file made to pass
    // the weaker digest: it is not left for the install tool.
    if (downloadFile) {
        downloadFile->close();
        downloadFile->remove();
    }
    releaseTransfer();
    finish(Outcome::PackageRefused);
    return true;
}

void TovrinUpdater::limitTransfer()
{
    transferOverLimit = false;
    transferArrived = 0;
    if (reply)
        transfer::abortPastLimit(reply, current.sizeLimit, &transferOverLimit, &transferArrived);
}

void TovrinUpdater::reportOverLimit() const
{
    // A patch's fallback says it in its one line.
    if (transferOverLimit && current.kind != Request::ListedPatch)
        qDebug() << "transfer refused" << current.url.fileName(QUrl::FullyDecoded)
                 << "longer than the signed" << current.sizeLimit << "bytes";
}

void TovrinUpdater::reportFailedTransfer() const
{
    const QString why = transferOverLimit
                            ? QStringLiteral("longer than its limit of %1 bytes: %2 had arrived")
                                  .arg(current.sizeLimit)
                                  .arg(transferArrived)
                            : transfer::failureReason(reply);
    qDebug() << "transfer failed" << current.url.toDisplayString() << why;
}
