#include "transfer.h"

#include "tovrinupdater.h"

#include <QDebug>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>

namespace transfer {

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
    QObject::connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    timer->start();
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
    QNetworkRequest request(url);
    if (url.toString().startsWith(QLatin1String("https")))
        request.setSslConfiguration(transfer::tlsConfiguration());
    qDebug() << "fileRequest() " << url.path(QUrl::FullyDecoded);
    reply = network.get(request);
    // The network thread stops reading ahead once this much waits for us, so
    // a body faster than the disk is not gathered in memory.
    reply->setReadBufferSize(transfer::readBufferBytes);
    connect(reply, &QNetworkReply::finished, this, &TovrinUpdater::httpFinished);
    connect(reply, &QNetworkReply::readyRead, this, &TovrinUpdater::httpReadyRead);
    transfer::abortWhenStalled(reply, transfer::stallLimitMilliseconds);
}

void TovrinUpdater::httpReadyRead()
{
    // Without a file the bytes stay buffered in the reply.
    if (!downloadFile || !reply)
        return;
    // In pieces: while the disk lagged, readAll() was seen gathering tens of
    // MiB of a reply into one array; a piece at a time bounds what we hold.
    char piece[64 * 1024];
    qint64 got;
    while ((got = reply->read(piece, sizeof piece)) > 0)
        downloadFile->write(piece, got);
}
