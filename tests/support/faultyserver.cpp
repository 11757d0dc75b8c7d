/*
 * An HTTP server on the loopback address that answers registered paths with whole or faulty
 * responses and records what was asked of it. FaultyServer starts a second thread, in which
 * ServerCore accepts connections and gives each one an Exchange. The calling thread and the server
 * thread meet in Shared, under its mutex, and through blocking calls for listening and shutdown.
 * An Exchange reads one request head, takes its response from the routes and sends it in pieces up
 * to a limit set by the fault, then closes or holds the connection. start() must come before
 * url(), which needs the port.
 */
#include "faultyserver.h"

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

namespace testsupport {

FaultyResponse FaultyResponse::ok(const QByteArray &body)
{
    FaultyResponse response;
    response.body = body;
    return response;
}

// The file is opened only when a request is answered, so it has to exist then; otherwise the reply
// becomes a 404.
FaultyResponse FaultyResponse::file(const QString &path)
{
    FaultyResponse response;
    response.bodyFile = path;
    return response;
}

FaultyResponse FaultyResponse::error(int status)
{
    FaultyResponse response;
    response.status = status;
    response.body = "<html><body>error " + QByteArray::number(status) + "</body></html>\n";
    return response;
}

FaultyResponse FaultyResponse::redirect(const QByteArray &location)
{
    FaultyResponse response = error(301);
    response.location = location;
    return response;
}

FaultyResponse FaultyResponse::stallAfter(const QByteArray &body, qint64 bytes)
{
    FaultyResponse response = ok(body);
    response.fault = Fault::StallAfter;
    response.faultAt = bytes;
    return response;
}

FaultyResponse FaultyResponse::closeAfter(const QByteArray &body, qint64 bytes)
{
    FaultyResponse response = ok(body);
    response.fault = Fault::CloseAfter;
    response.faultAt = bytes;
    return response;
}

FaultyResponse FaultyResponse::longerThanLength(const QByteArray &body, const QByteArray &extra)
{
    FaultyResponse response = ok(body);
    response.fault = Fault::LongerThanLength;
    response.extra = extra;
    return response;
}

FaultyResponse FaultyResponse::withoutLength(const QByteArray &body)
{
    FaultyResponse response = ok(body);
    response.fault = Fault::NoLength;
    return response;
}

FaultyResponse FaultyResponse::endless(qint64 cap)
{
    FaultyResponse response;
    response.fault = Fault::Endless;
    response.faultAt = cap;
    return response;
}

FaultyResponse FaultyResponse::trickleAfter(const QByteArray &body, qint64 bytes)
{
    FaultyResponse response = ok(body);
    response.fault = Fault::TrickleAfter;
    response.faultAt = bytes;
    return response;
}

namespace {

constexpr int maxHeadBytes = 64 * 1024;
constexpr qint64 pieceBytes = 64 * 1024;
// No piece is added once this much waits in the socket, so less than 320 KiB is queued and a slow
// client doesn't make memory grow.
constexpr qint64 queuedBytes = 256 * 1024;

// What the test thread and the server thread share.
struct Shared
{
    // Guards the members below. It is not recursive, so code that holds it must not call release()
    // or pump() or emit served().
    mutable QMutex mutex;
    QHash<QString, FaultyResponse> routes;
    // Looked up before routes; an entry is removed by the first request that matches it.
    QHash<QString, FaultyResponse> onceRoutes;
    QStringList requests;
    // One entry per request, in step with requests; empty when there was no Range header.
    QStringList ranges;
    // Counted when handed to the socket, so a client may have received less.
    qint64 bodyBytes = 0;
    int stalled = 0;
    QSet<QString> served; // paths whose response has been sent whole
};

// The header value of `name` in a request head, empty when absent.
QByteArray headerValue(const QByteArray &head, const QByteArray &name)
{
    const QList<QByteArray> lines = head.split('\n');
    for (const QByteArray &line : lines) {
        // Splits at the first colon, so a value may hold more of them; trimming also removes the
        // carriage return left by splitting at newlines.
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// n of "bytes=n-"; -1 for anything else.
qint64 rangeStart(const QByteArray &range)
{
    if (!range.startsWith("bytes=") || !range.endsWith('-'))
        return -1;
    bool ok = false;
    // For "bytes=100-" this takes 3 characters from index 6, "100". A bare "bytes=-" fails the
    // conversion and gives -1, as does "bytes=100-199", which is turned away above.
    const qint64 start = range.mid(6, range.size() - 7).toLongLong(&ok);
    return ok && start >= 0 ? start : -1;
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 416:
        return "Range Not Satisfiable";
    case 301:
        return "Moved Permanently";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// One connection: reads one request head, then sends the response as its
// fault says, in pieces as the socket drains.
class Exchange : public QObject
{
    Q_OBJECT

public:
    // Takes over the socket, so that deleting the exchange deletes it too. Data may have arrived
    // before readyRead was connected, hence the direct call of readHead().
    Exchange(QTcpSocket *socket, Shared *shared, QObject *parent)
        : QObject(parent), socket(socket), shared(shared)
    {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &Exchange::readHead);
        connect(socket, &QTcpSocket::bytesWritten, this, &Exchange::pump);
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        readHead();
    }

private slots:
    void readHead()
    {
        if (responding) {
            socket->readAll(); // nothing after the head matters
            return;
        }
        head += socket->readAll();
        const int end = head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (head.size() > maxHeadBytes)
                socket->abort();
            return;
        }
        responding = true;
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        QByteArray target = requestLine.size() >= 2 ? requestLine.at(1) : QByteArray("/");
        // Cut before decoding, so an encoded question mark stays part of the path: "/a%3Fb?x=1" is
        // looked up as "/a?b".
        const int query = target.indexOf('?');
        if (query >= 0)
            target.truncate(query);
        const QString path = QUrl::fromPercentEncoding(target);
        const QByteArray headPart = head.left(end);
        range = headerValue(headPart, "Range");
        ifRange = headerValue(headPart, "If-Range");
        {
            // The block ends the lock before release(), which may take the same mutex. The
            // response is copied, so later changes to the routes don't touch this exchange.
            QMutexLocker lock(&shared->mutex);
            shared->requests << path;
            shared->ranges << QString::fromLatin1(range);
            response = shared->onceRoutes.contains(path)
                           ? shared->onceRoutes.take(path)
                           : shared->routes.value(path, FaultyResponse::error(404));
        }
        requestPath = path;
        release();
    }

public slots:
    // Begins the response once what it waits for has been served.
    void release()
    {
        // releaseHeld() calls this on each exchange, also on those still reading a head or already
        // sending.
        if (!responding || begun)
            return;
        if (!response.heldUntilServed.isEmpty()) {
            QMutexLocker lock(&shared->mutex);
            if (!shared->served.contains(response.heldUntilServed))
                return;
        }
        // Set first, because pump(), called from begin(), doesn't finish a response while this is
        // false.
        begun = true;
        begin();
    }

signals:
    void served();

private slots:

    void pump()
    {
        // Runs from begin(), from bytesWritten as the queue drains, and from the trickle timer, so
        // it picks up at sent each time.
        while (sent < limit && socket->bytesToWrite() < queuedBytes) {
            const QByteArray piece = bodyPiece(sent, qMin(pieceBytes, limit - sent));
            if (piece.isEmpty())
                break;
            socket->write(piece);
            sent += piece.size();
            QMutexLocker lock(&shared->mutex);
            shared->bodyBytes += piece.size();
        }
        if (!begun || sent < limit || finished)
            return;
        // The first part is out. Each tick then raises limit by one byte and comes back here: a
        // 10-byte body with faultAt 4 sends 4 bytes at once and the other 6 over about 1.2
        // seconds.
        if (response.fault == FaultyResponse::Fault::TrickleAfter && sent < bodyLength) {
            if (!trickle) {
                trickle = new QTimer(this);
                connect(trickle, &QTimer::timeout, this, [this] {
                    limit = qMin(bodyLength, sent + 1);
                    pump();
                });
                trickle->start(200);
            }
            return;
        }
        // bytesWritten goes on firing after the last piece, and this keeps the ending from running
        // twice.
        finished = true;
        // The status plays no part: a 404 without a fault counts as served too. The lock is
        // dropped before the signal, because releaseHeld() runs directly from it and release() may
        // lock again.
        if (response.fault == FaultyResponse::Fault::None) {
            {
                QMutexLocker lock(&shared->mutex);
                shared->served.insert(requestPath);
            }
            emit served();
        }
        if (response.fault == FaultyResponse::Fault::StallAfter) {
            QMutexLocker lock(&shared->mutex);
            ++shared->stalled;
            return;
        }
        // Sends what is queued, then closes.
        socket->disconnectFromHost();
    }

private:
    void begin()
    {
        using Fault = FaultyResponse::Fault;
        qint64 length = response.body.size();
        if (!response.bodyFile.isEmpty()) {
            file.setFileName(response.bodyFile);
            if (!file.open(QIODevice::ReadOnly)) {
                response = FaultyResponse::error(404);
                length = response.body.size();
            } else {
                length = file.size();
            }
        }
        // announced becomes Content-Length, with -1 for no such header; limit is the body offset
        // at which sending stops, so the two can differ.
        qint64 announced = length;
        limit = length;
        switch (response.fault) {
        case Fault::None:
            break;
        case Fault::StallAfter:
        case Fault::CloseAfter:
        case Fault::TrickleAfter:
            limit = qBound<qint64>(0, response.faultAt, length);
            break;
        case Fault::LongerThanLength:
            limit = length + response.extra.size();
            break;
        case Fault::NoLength:
            announced = -1;
            break;
        case Fault::Endless:
            announced = -1;
            limit = response.faultAt;
            break;
        }
        bodyLength = length;

        int status = response.status;
        QByteArray contentRange;
        // A range is honoured only for a plain 200 with ranges switched on, and with If-Range only
        // if that equals the ETag exactly; otherwise sending starts at byte 0 with the status
        // unchanged.
        const qint64 start = rangeStart(range);
        if (response.ranges && status == 200 && start >= 0 &&
            (ifRange.isEmpty() || ifRange == response.etag)) {
            if (start >= length) {
                status = 416;
                contentRange = "bytes */" + QByteArray::number(length);
                limit = 0;
                announced = 0;
            } else {
                // With 1000 bytes and "bytes=400-" the head says "bytes 400-999/1000" and a length
                // of 600, and sending starts at offset 400.
                status = 206;
                contentRange = "bytes " + QByteArray::number(start) + '-' +
                               QByteArray::number(length - 1) + '/' + QByteArray::number(length);
                sent = start;
                if (announced >= 0)
                    announced = length - start;
                // faultAt counts from the start of the body, not of the range. If it lies before
                // start, no body is sent at first and the fault applies at once.
                limit = qMax(limit, start);
            }
        }

        QByteArray headers =
            "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        headers += "Content-Type: application/octet-stream\r\n";
        if (announced >= 0)
            headers += "Content-Length: " + QByteArray::number(announced) + "\r\n";
        if (!response.etag.isEmpty())
            headers += "ETag: " + response.etag + "\r\n";
        if (response.ranges)
            headers += "Accept-Ranges: bytes\r\n";
        if (!contentRange.isEmpty())
            headers += "Content-Range: " + contentRange + "\r\n";
        if (!response.location.isEmpty())
            headers += "Location: " + response.location + "\r\n";
        headers += "Connection: close\r\n\r\n";
        socket->write(headers);
        pump();
    }

    QByteArray bodyPiece(qint64 offset, qint64 size)
    {
        // The letter depends on the offset alone, so pieces of any size join up into one sequence.
        if (response.fault == FaultyResponse::Fault::Endless) {
            QByteArray piece(int(size), Qt::Uninitialized);
            for (int i = 0; i < piece.size(); ++i)
                piece[i] = char('a' + (offset + i) % 26);
            return piece;
        }
        if (offset >= bodyLength) // the bytes beyond the announced length
            return response.extra.mid(int(offset - bodyLength), int(size));
        size = qMin(size, bodyLength - offset);
        if (file.isOpen()) {
            file.seek(offset);
            return file.read(size);
        }
        return response.body.mid(int(offset), int(size));
    }

    QTcpSocket *socket;
    Shared *shared;
    QByteArray head;
    QByteArray range;
    QByteArray ifRange;
    bool responding = false;
    bool begun = false;
    bool finished = false;
    QString requestPath;
    FaultyResponse response;
    QFile file;
    qint64 bodyLength = 0;
    qint64 limit = 0;
    qint64 sent = 0;
    QTimer *trickle = nullptr;
};

// Lives in the server thread with its listening socket and every exchange.
class ServerCore : public QObject
{
    Q_OBJECT

public:
    explicit ServerCore(Shared *shared) : shared(shared) {}

public slots:
    // Has to run in the server thread, so that the listening socket belongs to it. Port 0 lets the
    // system choose a free port; a result of 0 means listening failed.
    int listen()
    {
        server = new QTcpServer(this);
        connect(server, &QTcpServer::newConnection, this, &ServerCore::accept);
        if (!server->listen(QHostAddress::LocalHost, 0))
            return 0;
        return server->serverPort();
    }

    void shutdown()
    {
        if (server)
            server->close();
        // Aborting drops unsent bytes at once, so stalled and endless
        // exchanges end now rather than when a client gives up.
        const QList<QTcpSocket *> sockets = findChildren<QTcpSocket *>();
        for (QTcpSocket *socket : sockets)
            socket->abort();
        const QList<Exchange *> exchanges =
            findChildren<Exchange *>(QString(), Qt::FindDirectChildrenOnly);
        qDeleteAll(exchanges);
    }

private slots:
    void accept()
    {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            auto *exchange = new Exchange(socket, shared, this);
            connect(exchange, &Exchange::served, this, &ServerCore::releaseHeld);
        }
    }

    void releaseHeld()
    {
        const QList<Exchange *> exchanges =
            findChildren<Exchange *>(QString(), Qt::FindDirectChildrenOnly);
        for (Exchange *exchange : exchanges)
            exchange->release();
    }

private:
    Shared *shared;
    QPointer<QTcpServer> server;
};

} // namespace

struct FaultyServer::Private
{
    Shared shared;
    QThread thread;
    // Non-null from start() to stop(). It is deleted as the thread finishes, not by Private.
    ServerCore *core = nullptr;
    quint16 port = 0;
};

FaultyServer::FaultyServer() : d(std::make_unique<Private>()) {}

FaultyServer::~FaultyServer()
{
    stop();
}

bool FaultyServer::start()
{
    if (d->core)
        return d->port != 0;
    d->core = new ServerCore(&d->shared);
    d->core->moveToThread(&d->thread);
    QObject::connect(&d->thread, &QThread::finished, d->core, &QObject::deleteLater);
    d->thread.start();
    int port = 0;
    // Waits for the result from the server thread, so it would deadlock if called from that
    // thread.
    QMetaObject::invokeMethod(d->core, "listen", Qt::BlockingQueuedConnection,
                              Q_RETURN_ARG(int, port));
    d->port = quint16(port);
    return d->port != 0;
}

void FaultyServer::stop()
{
    if (!d->core)
        return;
    // Needs the running event loop, so it comes before quit(). After wait() the core has been
    // deleted, and clearing the pointer lets start() build a new one.
    QMetaObject::invokeMethod(d->core, "shutdown", Qt::BlockingQueuedConnection);
    d->thread.quit();
    d->thread.wait();
    d->core = nullptr;
    d->port = 0;
}

quint16 FaultyServer::port() const
{
    return d->port;
}

QString FaultyServer::url(const QString &path) const
{
    // path goes in last, so percent signs in it are not taken as place markers. It must begin with
    // a slash, and routes are matched against its decoded form.
    return QStringLiteral("http://127.0.0.1:%1%2").arg(d->port).arg(path);
}

void FaultyServer::serve(const QString &path, const FaultyResponse &response)
{
    QMutexLocker lock(&d->shared.mutex);
    d->shared.routes.insert(path, response);
}

void FaultyServer::serveOnce(const QString &path, const FaultyResponse &response)
{
    QMutexLocker lock(&d->shared.mutex);
    d->shared.onceRoutes.insert(path, response);
}

void FaultyServer::serveDirectory(const QString &pathPrefix, const QString &dir)
{
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // dir must not end in a slash: with "/srv/a" the file "/srv/a/b/c" gives "b/c", and
        // pathPrefix has to bring the slash in front.
        serve(pathPrefix + path.mid(dir.size() + 1), FaultyResponse::file(path));
    }
}

void FaultyServer::clear()
{
    // The request logs and counters are kept. Emptying served makes responses that are held for a
    // path wait until it is served again.
    QMutexLocker lock(&d->shared.mutex);
    d->shared.routes.clear();
    d->shared.onceRoutes.clear();
    d->shared.served.clear();
}

QStringList FaultyServer::requests() const
{
    QMutexLocker lock(&d->shared.mutex);
    return d->shared.requests;
}

QStringList FaultyServer::ranges() const
{
    QMutexLocker lock(&d->shared.mutex);
    return d->shared.ranges;
}

qint64 FaultyServer::bodyBytesSent() const
{
    QMutexLocker lock(&d->shared.mutex);
    return d->shared.bodyBytes;
}

int FaultyServer::stalled() const
{
    QMutexLocker lock(&d->shared.mutex);
    return d->shared.stalled;
}

} // namespace testsupport

#include "faultyserver.moc"
