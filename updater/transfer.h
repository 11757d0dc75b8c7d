#pragma once

#include <QSslConfiguration>

class QNetworkReply;

namespace transfer {

// A transfer that receives nothing for this long is given up, so a stalled
// server cannot keep the updater (and its single-instance guard) alive.
constexpr int stallLimitMilliseconds = 120 * 1000;

// What a reply may hold before the body is written to disk.
constexpr qint64 readBufferBytes = 1024 * 1024;

// Aborts `reply` (it then finishes with an error) once no bytes have arrived
// for `limitMilliseconds`, counted from now and from each arrival.
void abortWhenStalled(QNetworkReply *reply, int limitMilliseconds);

// The TLS configuration of an https request: the system's trust anchors, plus
// the certificates of the PEM bundle named by SSL_CERT_FILE when it is set,
// as OpenSSL-based tools honour it. Peers are always verified.
QSslConfiguration tlsConfiguration();

} // namespace transfer
