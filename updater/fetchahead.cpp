#include "tovrinupdater.h"

#include "transfer.h"
#include "waits.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>

void TovrinUpdater::fetchAhead()
{
    aheadStep = qMax(aheadStep, planStep + 1);
    while (int(ahead.size()) + 1 < transfer::maxInFlight && aheadStep < plan.files.size()) {
        const PlannedFile &file = plan.files.at(aheadStep);
        const int step = aheadStep++;
        if (file.staged)
            continue;
        auto transfer = std::make_unique<AheadTransfer>();
        transfer->step = step;
        transfer->request = listedRequest(file.entry, file.patch);
        // Anything else is fetched when its turn comes.
        if (startAhead(*transfer))
            ahead.push_back(std::move(transfer));
    }
}

bool TovrinUpdater::startAhead(AheadTransfer &transfer)
{
    const Request &request = transfer.request;
    // The updater's own package ends the run when it arrives, and a name
    // that leaves the staging directory ends it before; what an earlier run
    // left is resumed or replaced in turn, with its log lines.
    if ((request.kind != Request::ListedPackage && request.kind != Request::ListedPatch) ||
        request.stagedPath.isEmpty() || QFileInfo::exists(request.stagedPath) ||
        QFileInfo::exists(transfer::resumeRecordPath(request.stagedPath)))
        return false;
    if (!QDir().mkpath(QFileInfo(request.stagedPath).absolutePath()))
        return false;
    // A patch's file is made now; a package's once its reply's headers say
    // whether its body is held.
    if (request.kind == Request::ListedPatch) {
        transfer.file = transfer::makeStagedFile(request.stagedPath);
        if (!transfer.file)
            return false;
    }
    QNetworkReply *reply = transfer::startGet(network, transfer::requestFor(request.url),
                                              transfer::aheadReadBufferBytes);
    transfer.reply = reply;
    AheadTransfer *const ahead = &transfer;
    const auto take = [ahead] {
        if (ahead->placeFailed) {
            transfer::drain(ahead->reply, nullptr, true);
            return;
        }
        if (!ahead->bodyPlaced) {
            ahead->bodyPlaced = true;
            ahead->placeFailed = !transfer::placeArrivingBody(
                ahead->reply, ahead->request.kind == Request::ListedPackage, ahead->file,
                ahead->request.stagedPath, ahead->resumeRecord);
        }
        // Handed on in turn, and fetched again then as if never asked for.
        if (!ahead->placeFailed &&
            !transfer::takeBody(ahead->reply, ahead->held, ahead->file, ahead->request.stagedPath))
            ahead->placeFailed = true;
    };
    transfer.connections << connect(reply, &QNetworkReply::readyRead, this, take);
    transfer.connections << connect(reply, &QNetworkReply::finished, this, [ahead, take] {
        ahead->finished = true;
        // The rest of a whole body now; a failed one is handled in turn.
        if (ahead->bodyPlaced && ahead->reply->error() == QNetworkReply::NoError)
            take();
    });
    transfer::abortWhenStalled(reply, waits::current().stallLimitMs);
    transfer::abortWhenTooSlow(reply, waits::current().slowWindowMs);
    transfer.limitWatch = transfer::abortPastLimit(reply, request.sizeLimit, &transfer.overLimit);
    return true;
}

bool TovrinUpdater::takeAhead()
{
    if (ahead.empty() || ahead.front()->step != planStep)
        return false;
    const std::unique_ptr<AheadTransfer> transfer = std::move(ahead.front());
    ahead.erase(ahead.begin());
    for (const QMetaObject::Connection &connection : qAsConst(transfer->connections))
        disconnect(connection);
    delete transfer->limitWatch;
    if (transfer->placeFailed) {
        // Its staged file could not be made: asked for again, and that says why.
        discardAhead(*transfer);
        return false;
    }

    current = transfer->request;
    // What createUpdateFile() and fileRequest() write for a request made now.
    logStagedPlace();
    qDebug() << "fileRequest() " << current.url.path(QUrl::FullyDecoded);
    if (downloadFile) {
        downloadFile->close();
        delete downloadFile;
    }
    downloadFile = transfer->file;
    heldBody = std::move(transfer->held);
    holdingBody = transfer->request.kind == Request::ListedPackage && !downloadFile;
    reply = transfer->reply;
    resumeFrom = 0;
    resumeValidator.clear();
    resumeRecord = transfer->resumeRecord;
    bodyPlaced = transfer->bodyPlaced;
    bodyDiscarded = false;
    fetchWhole = false;
    if (transfer->finished) {
        transferOverLimit = transfer->overLimit;
        QMetaObject::invokeMethod(this, &TovrinUpdater::httpFinished, Qt::QueuedConnection);
        return true;
    }
    reply->setReadBufferSize(transfer::readBufferBytes);
    connect(reply, &QNetworkReply::finished, this, &TovrinUpdater::httpFinished);
    connect(reply, &QNetworkReply::readyRead, this, &TovrinUpdater::httpReadyRead);
    limitTransfer();
    return true;
}

void TovrinUpdater::discardAhead(AheadTransfer &transfer)
{
    transfer.reply->abort();
    transfer.reply->deleteLater();
    // Never handed to the sequence: as if it had not been asked for.
    if (transfer.file) {
        transfer.file->close();
        transfer.file->remove();
        delete transfer.file;
    }
    if (!transfer.resumeRecord.isEmpty())
        QFile::remove(transfer.resumeRecord);
}

void TovrinUpdater::dropAhead()
{
    for (const std::unique_ptr<AheadTransfer> &transfer : ahead) {
        for (const QMetaObject::Connection &connection : qAsConst(transfer->connections))
            disconnect(connection);
        delete transfer->limitWatch;
        discardAhead(*transfer);
    }
    ahead.clear();
}
