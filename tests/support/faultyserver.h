#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace testsupport {

// One answer of the faulty server: a status, a body and what goes wrong
// while the body travels.
struct FaultyResponse
{
    enum class Fault {
        None,       // the whole body with its Content-Length, then close
        StallAfter, // Content-Length of the whole body, `faultAt` bytes, then silence on an open
                    // connection
        CloseAfter, // Content-Length of the whole body, `faultAt` bytes, then close
        LongerThanLength, // Content-Length of the body, then the body and `extra`
        NoLength,         // no Content-Length; the body, then close
        Endless,          // no Content-Length; pattern bytes until `faultAt` (the cap), then close
        TrickleAfter, // Content-Length of the whole body, `faultAt` bytes, then one byte every
                      // 200 ms to the end: never a stall, ever slower than any floor
    };

    int status = 200;
    QByteArray body;
    QString bodyFile; // when set, the body is this file's contents, read in pieces
    QByteArray location;
    Fault fault = Fault::None;
    qint64 faultAt = 0;
    QByteArray extra;
    // Sent as ETag when set. With `ranges`, a request "Range: bytes=<n>-"
    // gets the body from byte n (206) unless its If-Range names another
    // validator; a start at or past the end gets 416. Faults count in bytes
    // of the whole body.
    QByteArray etag;
    bool ranges = false;
    // When set, the response waits (head and body) until a response to a
    // request for this path has been sent whole: replies then finish in
    // another order than they were asked for.
    QString heldUntilServed;

    static FaultyResponse ok(const QByteArray &body);
    static FaultyResponse file(const QString &path);
    static FaultyResponse error(int status);
    static FaultyResponse redirect(const QByteArray &location);
    static FaultyResponse stallAfter(const QByteArray &body, qint64 bytes);
    static FaultyResponse closeAfter(const QByteArray &body, qint64 bytes);
    static FaultyResponse longerThanLength(const QByteArray &body, const QByteArray &extra);
    static FaultyResponse withoutLength(const QByteArray &body);
    static FaultyResponse endless(qint64 cap);
    static FaultyResponse trickleAfter(const QByteArray &body, qint64 bytes);
};

// A small HTTP/1.1 server on 127.0.0.1 for tests: it answers GET requests
// from a map of decoded path to response, 404 for anything else, one request
// per connection. It runs in a thread of its own, so a test may block on a
// separate process while it serves. Stopping it (or destroying it) ends every
// connection, stalled and endless ones included.
class FaultyServer
{
public:
    FaultyServer();
    ~FaultyServer();
    FaultyServer(const FaultyServer &) = delete;
    FaultyServer &operator=(const FaultyServer &) = delete;

    // Listens on a free port. False when it could not.
    bool start();
    void stop();
    quint16 port() const;
    // "http://127.0.0.1:<port>" + path.
    QString url(const QString &path) const;

    // Responses may be changed while the server runs; a connection keeps the
    // response it started with.
    void serve(const QString &path, const FaultyResponse &response);
    // `response` for the next request of `path` only; later ones get what
    // serve() set.
    void serveOnce(const QString &path, const FaultyResponse &response);
    // Every file below `dir` at `pathPrefix` + its relative path.
    void serveDirectory(const QString &pathPrefix, const QString &dir);
    void clear();

    // The decoded paths of all requests so far, in arrival order.
    QStringList requests() const;
    // The Range header of each request, "" without one, in the same order.
    QStringList ranges() const;
    // Body bytes handed to the sockets so far, over all responses.
    qint64 bodyBytesSent() const;
    // How many connections have reached their stall point.
    int stalled() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace testsupport
