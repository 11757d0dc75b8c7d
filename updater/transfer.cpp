#include "transfer.h"

#include "tovrinupdater.h"
#include "waits.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QSslCertificate>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

namespace transfer {

namespace {

// The thread of Qt's HTTP transfers, once an event to one of its objects
// was seen; and an object that lives there, made by the main thread.
std::atomic<QThread *> networkThread{nullptr};
QObject *networkThreadAnchor = nullptr;

} // namespace

void noteEventReceiver(QObject *receiver)
{
    QThread *const thread = QThread::currentThread();
    if (networkThread.load(std::memory_order_relaxed) == thread ||
        thread == QCoreApplication::instance()->thread())
        return;
    // The objects that carry a transfer's work in that thread.
    if (receiver->inherits("QHttpThreadDelegate"))
        networkThread.store(thread, std::memory_order_release);
}

QNetworkReply *startGet(QNetworkAccessManager &network, const QNetworkRequest &request,
                        qint64 readBufferBytes)
{
    std::shared_ptr<QSemaphore> gate;
    if (QThread *const thread = networkThread.load(std::memory_order_acquire)) {
        if (!networkThreadAnchor || networkThreadAnchor->thread() != thread) {
            networkThreadAnchor = new QObject;
            networkThreadAnchor->moveToThread(thread);
        }
        // The network thread waits here until the limit is queued behind
        // the request; this thread never waits for it, so neither can hang.
        gate = std::make_shared<QSemaphore>();
        QMetaObject::invokeMethod(
            networkThreadAnchor, [gate] { gate->acquire(); }, Qt::QueuedConnection);
    }
    QNetworkReply *reply = network.get(request);
    if (waits::current().readLimitDelayMs > 0)
        QThread::msleep(waits::current().readLimitDelayMs);
    reply->setReadBufferSize(readBufferBytes);
    if (gate)
        gate->release();
    return reply;
}

BearerPluginsSkipped::BearerPluginsSkipped() : libraryPaths(QCoreApplication::libraryPaths())
{
    QCoreApplication::setLibraryPaths({});
}

BearerPluginsSkipped::~BearerPluginsSkipped()
{
    QCoreApplication::setLibraryPaths(libraryPaths);
}

QString resumeRecordPath(const QString &stagedPath)
{
    return stagedPath + QStringLiteral(".resume");
}

QByteArray readResumeRecord(const QString &recordPath)
{
    QFile record(recordPath);
    if (!record.open(QIODevice::ReadOnly))
        return QByteArray();
    // A validator is one short header value; anything else is not a record.
    const QByteArray validator = record.read(1024).trimmed();
    if (validator.isEmpty() || validator.size() >= 1024 || validator.contains('\n') ||
        validator.contains('\r'))
        return QByteArray();
    return validator;
}

void writeResumeRecord(const QString &recordPath, const QByteArray &validator)
{
    // Not flushed to disk: a torn record reads as another validator, and
    // the server then sends the whole body.
    QFile record(recordPath);
    if (record.open(QIODevice::WriteOnly | QIODevice::Truncate))
        record.write(validator + '\n');
}

QByteArray validatorOf(const QNetworkReply *reply)
{
    const QByteArray etag = reply->rawHeader("ETag").trimmed();
    // A weak tag may not be used with If-Range.
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return etag;
    return reply->rawHeader("Last-Modified").trimmed();
}

qint64 contentRangeStart(const QNetworkReply *reply)
{
    // "bytes <first>-<last>/<length or *>"
    const QByteArray range = reply->rawHeader("Content-Range").trimmed();
    if (!range.startsWith("bytes "))
        return -1;
    const int dash = range.indexOf('-');
    if (dash < 0)
        return -1;
    bool ok = false;
    const qint64 first = range.mid(6, dash - 6).trimmed().toLongLong(&ok);
    return ok && first >= 0 ? first : -1;
}

QNetworkRequest requestFor(const QUrl &url)
{
    QNetworkRequest request(url);
    if (url.toString().startsWith(QLatin1String("https")))
        request.setSslConfiguration(tlsConfiguration());
    return request;
}

QString beginResumeRecord(const QNetworkReply *reply, const QString &stagedPath)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray validator = validatorOf(reply);
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (status != 200 || validator.isEmpty() || length < resumableBytes)
        return QString();
    const QString record = resumeRecordPath(stagedPath);
    writeResumeRecord(record, validator);
    return record;
}

QFile *makeStagedFile(const QString &stagedPath)
{
    auto *file = new QFile(stagedPath);
    // Truncated: a stale file that could not be removed must not keep bytes
    // beyond the new body.
    if (file->open(QIODevice::ReadWrite | QIODevice::Truncate))
        return file;
    delete file;
    return nullptr;
}

bool placeArrivingBody(const QNetworkReply *reply, bool holdable, QFile *&file,
                       const QString &stagedPath, QString &resumeRecord)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (holdable && status == 200 && length.isValid() && length.toLongLong() < heldBodyBytes)
        return true;
    if (!file)
        file = makeStagedFile(stagedPath);
    if (!file)
        return false;
    resumeRecord = beginResumeRecord(reply, stagedPath);
    return true;
}

bool takeBody(QNetworkReply *reply, QByteArray &held, QFile *&file, const QString &stagedPath)
{
    if (!file) {
        char piece[64 * 1024];
        qint64 got;
        while (held.size() < heldBodyBytes && (got = reply->read(piece, sizeof piece)) > 0)
            held.append(piece, int(got));
        if (held.size() < heldBodyBytes)
            return true;
        file = makeStagedFile(stagedPath);
        if (!file) {
            held.clear();
            drain(reply, nullptr, true);
            return false;
        }
        file->write(held);
        held = QByteArray();
    }
    drain(reply, file);
    return true;
}

void drain(QNetworkReply *reply, QIODevice *file, bool discard)
{
    // In pieces: while the disk lagged, readAll() was seen gathering tens of
    // MiB of a reply into one array; a piece at a time bounds what we hold.
    char piece[64 * 1024];
    qint64 got;
    while ((got = reply->read(piece, sizeof piece)) > 0) {
        if (!discard)
            file->write(piece, got);
    }
}

void abortWhenStalled(QNetworkReply *reply, int limitMilliseconds)
{
    // Owned by the reply, so it goes with it.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(limitMilliseconds);
    const auto restart = [timer] { timer->start(); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, timer, restart);
    QObject::connect(reply, &QNetworkReply::downloadProgress, timer, restart);
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, limitMilliseconds] {
        qDebug() << "transfer stalled: nothing arrived for" << limitMilliseconds << "ms"
                 << reply->url().path();
        reply->abort();
    });
    timer->start();
}

void abortWhenTooSlow(QNetworkReply *reply, int windowMilliseconds, qint64 bytesPerSecond)
{
    if (windowMilliseconds <= 0)
        return;
    auto *timer = new QTimer(reply);
    timer->setInterval(windowMilliseconds);
    // What arrived by the start of the current window.
    auto received = std::make_shared<qint64>(0);
    auto atWindowStart = std::make_shared<qint64>(0);
    QObject::connect(reply, &QNetworkReply::downloadProgress, timer,
                     [received](qint64 now, qint64) { *received = now; });
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    const qint64 floor = bytesPerSecond * windowMilliseconds / 1000;
    QObject::connect(timer, &QTimer::timeout, reply,
                     [reply, received, atWindowStart, floor, windowMilliseconds] {
                         const qint64 arrived = *received - *atWindowStart;
                         *atWindowStart = *received;
                         if (arrived >= floor)
                             return;
                         qDebug() << "transfer too slow:" << arrived << "bytes in"
                                  << windowMilliseconds << "ms, below the floor of" << floor
                                  << reply->url().path();
                         reply->abort();
                     });
    timer->start();
}

QObject *abortPastLimit(QNetworkReply *reply, qint64 limit, bool *overLimit)
{
    if (limit < 0)
        return nullptr;
    auto *watch = new QObject(reply);
    QObject::connect(reply, &QNetworkReply::downloadProgress, watch,
                     [reply, watch, limit, overLimit](qint64 received, qint64 total) {
                         if (received <= limit && total <= limit)
                             return;
                         // Taken out first: deleting the watch ends this connection.
                         QNetworkReply *const stopped = reply;
                         *overLimit = true;
                         delete watch; // once
                         stopped->abort();
                     });
    return watch;
}

void useSystemProxy(QNetworkAccessManager &network)
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QObject::connect(&network, &QNetworkAccessManager::proxyAuthenticationRequired,
                     [](const QNetworkProxy &proxy, QAuthenticator *) {
                         qDebug() << "proxy asks for credentials" << proxy.hostName()
                                  << proxy.port();
                     });
}

QSslConfiguration tlsConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString bundlePath = qEnvironmentVariable("SSL_CERT_FILE");
    if (bundlePath.isEmpty())
        return configuration;
    QFile bundle(bundlePath);
    if (!bundle.open(QIODevice::ReadOnly))
        return configuration;
    const QList<QSslCertificate> added = QSslCertificate::fromDevice(&bundle, QSsl::Pem);
    if (added.isEmpty())
        return configuration;
    // Where Qt loads the system's anchors on demand the list is still empty
    // here, and setting one switches that loading off: take them in first.
    QList<QSslCertificate> anchors = configuration.caCertificates();
    if (anchors.isEmpty())
        anchors = QSslConfiguration::systemCaCertificates();
    configuration.setCaCertificates(anchors + added);
    return configuration;
}

} // namespace transfer

void TovrinUpdater::fileRequest(const QUrl &url)
{
    QNetworkRequest request = transfer::requestFor(url);
    qDebug() << "fileRequest() " << url.path(QUrl::FullyDecoded);
    if (resumeFrom > 0) {
        // The rest of a cut package, only if it is still the same package.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(resumeFrom) + '-');
        request.setRawHeader("If-Range", resumeValidator);
        qDebug() << "resume from" << resumeFrom;
    }
    bodyPlaced = false;
    bodyDiscarded = false;
    fetchWhole = false;
    // The network thread stops reading ahead once this much waits for us, so
    // a body faster than the disk is not gathered in memory.
    reply = transfer::startGet(network, request, transfer::readBufferBytes);
    connect(reply, &QNetworkReply::finished, this, &TovrinUpdater::httpFinished);
    connect(reply, &QNetworkReply::readyRead, this, &TovrinUpdater::httpReadyRead);
    // A stalled server cannot keep the updater (and its single-instance
    // guard) alive.
    transfer::abortWhenStalled(reply, waits::current().stallLimitMs);
    transfer::abortWhenTooSlow(reply, waits::current().slowWindowMs);
}

bool TovrinUpdater::placeBody()
{
    bodyPlaced = true;
    if (holdingBody) {
        if (!transfer::placeArrivingBody(reply, true, downloadFile, current.stagedPath,
                                         resumeRecord)) {
            stagingFailed();
            return false;
        }
        holdingBody = !downloadFile;
        return true;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString stagedPath = downloadFile->fileName();
    const QString record = transfer::resumeRecordPath(stagedPath);
    if (resumeFrom > 0) {
        if (status == 206 && transfer::contentRangeStart(reply) == resumeFrom)
            return true; // appended to what the earlier run left
        if (status != 200) {
            // Not the rest of this package: what is on disk stays untouched.
            bodyDiscarded = true;
            // A range at or beyond the end (a body complete before the run
            // was cut) or a 206 for other bytes: fetched again, whole.
            if (status == 416 || status == 206) {
                QFile::remove(record);
                fetchWhole = true;
            }
            return true;
        }
        // The whole body: the package changed, or ranges are not offered.
        qDebug() << "resume refused" << status;
        resumeFrom = 0;
        downloadFile->resize(0);
        downloadFile->seek(0);
    }
    resumeRecord.clear();
    if (current.isResumable())
        resumeRecord = transfer::beginResumeRecord(reply, stagedPath);
    return true;
}

void TovrinUpdater::stagingFailed()
{
    if (reply) {
        // Nothing of this transfer is handled any more.
        reply->disconnect(this);
        reply->abort();
    }
    releaseTransfer();
    finish(Outcome::StagingFailed);
}

void TovrinUpdater::httpReadyRead()
{
    // Without a file (or a held body) the bytes stay buffered in the reply.
    if ((!downloadFile && !holdingBody) || !reply)
        return;
    if (!bodyPlaced && !placeBody())
        return;
    if (bodyDiscarded) {
        transfer::drain(reply, nullptr, true);
        return;
    }
    if (!transfer::takeBody(reply, heldBody, downloadFile, current.stagedPath))
        stagingFailed();
    else
        holdingBody = !downloadFile;
}
