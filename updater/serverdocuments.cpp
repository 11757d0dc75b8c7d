#include "serverdocuments.h"

#include "tovrinupdater.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>

void TovrinUpdater::readServerDocument()
{
    loadServerDocument();
}

bool TovrinUpdater::loadServerDocument()
{
    QByteArray bytes;
    if (downloadFile && downloadFile->size() <= maxDocumentBytes) {
        downloadFile->seek(0);
        bytes = downloadFile->readAll();
    }
    // With keys built in, nothing unsigned is even parsed.
    if (signaturesRequired() && !isSignedDocument(bytes)) {
        refuseDocument(QStringLiteral("not signed by a built-in key"), true);
        return false;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        fileCount = 0;
        finish(Outcome::DocumentRefused);
        return false;
    }
    const bool isManifest = current.kind == Request::Manifest;
    const bool isFileIndex = current.kind == Request::FileIndex;
    const QJsonObject top = document.object();
    QString refusal;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (isManifest) {
        manifest = readManifest(top);
        refusal =
            signaturesRequired() ? signedManifestRefusal(manifest, now) : manifestRefusal(manifest);
    } else if (isFileIndex) {
        fileIndex = readFileIndex(top);
        // The packages still serve these files; only the patches are left out.
        for (const QString &refusal : qAsConst(fileIndex.patchRefusals))
            qDebug() << "patches ignored" << refusal;
        fileCount = fileIndex.fileList.size();
        refusal = fileIndexRefusal(fileIndex);
        if (refusal.isEmpty() && signaturesRequired())
            refusal = signedFileIndexRefusal(fileIndex, now);
    }
    // A mirror may serve another channel's documents, signed as they are:
    // a wallet is never moved to another channel but by its configuration.
    const QString channel =
        releasemodel::channelOf(isManifest ? manifest.channel : fileIndex.channel);
    if (refusal.isEmpty() && (isManifest || isFileIndex) && channel != walletChannel)
        refusal = QStringLiteral("published for channel %1, this wallet follows %2")
                      .arg(channel, walletChannel);
    if (!refusal.isEmpty()) {
        refuseDocument(refusal, signaturesRequired());
        return false;
    }
    // These names become parts of staging paths.
    if (isFileIndex && !hasSafePaths(fileIndex))
        fileCount = 0;
    return true;
}
