#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

class QFile;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QObject;
class QUrl;

namespace transfer {

// A package body at least this long keeps a resume record while it arrives,
// so that a later run can ask for the rest instead of the whole.
constexpr qint64 resumableBytes = 256 * 1024;

// The record beside a package's partial body: the validator of the reply
// that began it (the strong ETag, else Last-Modified), for If-Range.
QString resumeRecordPath(const QString &stagedPath);
QByteArray readResumeRecord(const QString &recordPath);
void writeResumeRecord(const QString &recordPath, const QByteArray &validator);

// The validator of a reply; empty when it offers none usable for If-Range.
QByteArray validatorOf(const QNetworkReply *reply);

// The first byte position of a 206 reply's Content-Range; -1 when absent or
// malformed.
qint64 contentRangeStart(const QNetworkReply *reply);

// What a reply may hold before the body is written to disk.
constexpr qint64 readBufferBytes = 1024 * 1024;

// Transfers of one check in flight at once: the one being handled and
// those of the next planned files, whose bodies go to their staged paths
// as they arrive. Those ahead hold at most aheadReadBufferBytes (a small
// package's whole body) until they are handed on.
constexpr int maxInFlight = 4;
constexpr qint64 aheadReadBufferBytes = 256 * 1024;

// A listed package whose body is shorter than this is held in memory until
// it is unpacked and never written to the staging: it is never resumed, and
// making and removing a file for it cost more than the rest of its staging.
constexpr qint64 heldBodyBytes = resumableBytes;

// The staged file for a body that is not held, made anew; null when it
// cannot be made.
QFile *makeStagedFile(const QString &stagedPath);

// Where a body goes once its reply's headers are in: held in memory (`*file`
// stays null) when `holdable` and the reply is a 200 that announces fewer
// than heldBodyBytes; else into `*file`, made at `stagedPath` when null. A
// long whole body begins its resume record in `resumeRecord`. False when
// the staged file cannot be made.
bool placeArrivingBody(const QNetworkReply *reply, bool holdable, QFile *&file,
                       const QString &stagedPath, QString &resumeRecord);

// Moves what `reply` has buffered into `held` while `*file` is null, and
// into `*file` once it is not. A held body that grows to heldBodyBytes (a
// compressed reply announces its compressed length) moves to a file made at
// `stagedPath`, and the rest follows it there. False when that file cannot
// be made; what has arrived is then dropped.
bool takeBody(QNetworkReply *reply, QByteArray &held, QFile *&file, const QString &stagedPath);

// Issues a GET whose reply keeps at most `readBufferBytes` waiting in
// memory, the limit in force before any of the body is read (see
// noteEventReceiver()).
QNetworkReply *startGet(QNetworkAccessManager &network, const QNetworkRequest &request,
                        qint64 readBufferBytes);

// Told of every event's receiver by the updater's application (its
// notify() sees those of every thread): from them it learns the thread in
// which Qt runs the HTTP transfers. Qt sets a reply's read limit there in a
// message of its own, after the request has started; until that message is
// taken the thread reads the body unthrottled, and 20 ms lost to the
// scheduler between the two calls let 24 MiB in. Knowing the thread,
// startGet() holds it until the request and its limit are both queued.
void noteEventReceiver(QObject *receiver);

// A request for `url`, verified TLS for https.
QNetworkRequest requestFor(const QUrl &url);

// When `reply` (a 200 with a validator and a long body) may be resumed by a
// later run: writes the record beside `stagedPath` and returns its path;
// else empty.
QString beginResumeRecord(const QNetworkReply *reply, const QString &stagedPath);

// Moves what `reply` has buffered into `file` (or, with `discard`, nowhere),
// a piece at a time.
void drain(QNetworkReply *reply, QIODevice *file, bool discard = false);

// Aborts `reply` (it then finishes with an error) once no bytes have arrived
// for `limitMilliseconds`, counted from now and from each arrival; says so
// in the log.
void abortWhenStalled(QNetworkReply *reply, int limitMilliseconds);

// The least a transfer must bring on average over each window of
// waits::Durations::slowWindowMs: a modem's worth. Over one window a body
// of known size then also has a deadline, its size at this rate and one
// window more.
constexpr qint64 minimumBytesPerSecond = 1024;

// Aborts `reply` (and says so in the log) when, over any window of
// `windowMilliseconds` from its start on, fewer than `bytesPerSecond` on
// average arrived: a server that sends a byte now and then is given up as
// surely as a silent one.
void abortWhenTooSlow(QNetworkReply *reply, int windowMilliseconds,
                      qint64 bytesPerSecond = minimumBytesPerSecond);

// Aborts `reply` (it then finishes with an error) once its body runs past
// `limit` bytes, and sets `*overLimit` first. Nothing for a negative limit.
// Returns the watch, a child of the reply; deleting it ends the watch.
QObject *abortPastLimit(QNetworkReply *reply, qint64 limit, bool *overLimit);

// Sends `network`'s requests as the system's proxy settings say
// (http_proxy, https_proxy and no_proxy here; the system settings on
// Windows), https through CONNECT. A proxy that asks for credentials gets
// none (the updater has no window to ask in): the request fails with one
// log line, and the run ends.
void useSystemProxy(QNetworkAccessManager &network);

// While it lives, a network manager made finds no bearer plugins. They
// serve Qt's network sessions, which no request here uses: made with the
// first manager, they start a thread and ask the system's network services
// (over D-Bus) for an online guess, and a wrong "offline" would even refuse
// the requests. Plugin lookups afterwards see the library paths as before.
class BearerPluginsSkipped
{
public:
    BearerPluginsSkipped();
    ~BearerPluginsSkipped();
    BearerPluginsSkipped(const BearerPluginsSkipped &) = delete;
    BearerPluginsSkipped &operator=(const BearerPluginsSkipped &) = delete;

private:
    QStringList libraryPaths;
};

// The TLS configuration of an https request: the system's trust anchors, plus
// the certificates of the PEM bundle named by SSL_CERT_FILE when it is set,
// as OpenSSL-based tools honour it. Peers are always verified.
QSslConfiguration tlsConfiguration();

} // namespace transfer
