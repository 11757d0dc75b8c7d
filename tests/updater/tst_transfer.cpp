// One GET into the download file: streaming, TLS trust, and a stalled
// server given up on. Served by a real nginx and a raw loopback socket.
#include "tovrinupdater.h"
#include "transfer.h"
#include "updaterprobe.h"

#include "nginxserver.h"
#include "testca.h"
#include "testsupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace testsupport;

// Covers a single request from being issued to its end: where the body goes, which certificates
// are accepted, and when a slow server is given up on. The tests of streaming and certificates use
// nginx. Those that need control over headers, timing or silence answer from a QTcpServer in the
// same thread, so client and server both advance only while a QSignalSpy waits. Some drive a
// TovrinUpdater through UpdaterProbe, others call the transfer functions on a plain reply. The
// nginx instance and its random body are set up once and shared.
class TestTransfer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bodyStreamedIntoFile();
    void bytesStayInReplyWithoutFile();
    void packageBodyHeldOrStaged_data();
    void packageBodyHeldOrStaged();
    void certificateChecks_data();
    void certificateChecks();
    void addedAnchorsKeepSystemOnes();
    void stalledTransferIsAborted();
    void tricklingTransferIsNotAborted();
    void tricklingTransferBelowTheFloorIsAborted();

private:
    // Issues the request and waits for its end.
    static QNetworkReply *fetch(TovrinUpdater &updater, const QUrl &url)
    {
        // The reply exists as soon as the request is issued, but nothing arrives before the event
        // loop runs, so the spy below cannot miss its end. Callers judge the outcome by the
        // reply's error.
        updater.fileRequest(url);
        QNetworkReply *reply = UpdaterProbe(updater).reply();
        if (UpdaterProbe(updater).detachSequence())
            QSignalSpy(reply, &QNetworkReply::finished).wait(30000);
        return reply;
    }

    NginxServer http;
    QByteArray body;
};

void TestTransfer::initTestCase()
{
    // 6 MiB, a whole number of 32-bit words, so the generator fills it to the last byte. The fixed
    // seed gives the same body in each run.
    body.resize(6 * 1024 * 1024);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(body.data()), body.size() / 4);
    QVERIFY(writeFile(http.root() + "/pkg/blob.bin", body));
    QVERIFY(http.start());
}

void TestTransfer::bodyStreamedIntoFile()
{
    QTemporaryDir dir;
    QFile file(dir.filePath("blob.bin"));
    QVERIFY(file.open(QIODevice::ReadWrite));
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    probe.downloadFile() = &file;
    int pieces = 0;
    updater.fileRequest(QUrl(http.url("/pkg/blob.bin")));
    // Connected after the request was issued, which is early enough: no signal comes before the
    // wait below runs the event loop.
    connect(probe.reply(), &QNetworkReply::readyRead, this, [&] { ++pieces; });
    QNetworkReply *reply = probe.reply();
    QVERIFY(UpdaterProbe(updater).detachSequence());
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    // The file belongs to this function, so the updater must not keep the pointer beyond it.
    probe.downloadFile() = nullptr;
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY2(pieces > 1, "one piece shows nothing about streaming");
    // The file is still open and may hold bytes in its buffer, which neither its size on disk nor
    // a second reader would show.
    file.flush();
    QCOMPARE(file.size(), qint64(body.size()));
    QVERIFY(readFile(file.fileName()) == body);
}

void TestTransfer::bytesStayInReplyWithoutFile()
{
    const QByteArray document = body.left(64 * 1024);
    QVERIFY(writeFile(http.root() + "/doc/config.json", document));
    // No download file is set, so there is nowhere to write to and the whole body has to be still
    // in the reply at the end.
    TovrinUpdater updater;
    QNetworkReply *reply = fetch(updater, QUrl(http.url("/doc/config.json")));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->bytesAvailable(), qint64(document.size()));
    QVERIFY(reply->readAll() == document);
}

void TestTransfer::packageBodyHeldOrStaged_data()
{
    QTest::addColumn<QByteArray>("headers"); // beside the status line
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("body"); // as the reply delivers it
    QTest::addColumn<bool>("held");
    const QByteArray small = body.left(100 * 1024);
    // Exactly the bound, taken from the shared body, which therefore has to be at least as long as
    // heldBodyBytes.
    const QByteArray large = body.left(transfer::heldBodyBytes);
    const QByteArray inflated(1024 * 1024, 'z');
    // qCompress() puts the uncompressed length in four bytes before the stream. These are Qt's own
    // and not part of the deflate encoding in HTTP, so they are cut off.
    const QByteArray deflated = qCompress(inflated).mid(4); // a zlib stream
    const auto length = [](const QByteArray &bytes) {
        return "Content-Length: " + QByteArray::number(bytes.size()) + "\r\n";
    };
    QTest::newRow("short: held") << length(small) << small << small << true;
    // The bound itself is already too long: only bodies below it are held.
    QTest::newRow("as long as the bound: staged") << length(large) << large << large << false;
    // Without a length the headers cannot promise a short body, so it is staged even though the
    // same 100 KiB are held in the row above. The closing connection marks its end.
    QTest::newRow("no length: staged") << QByteArray() << small << small << false;
    // Announced short, long once inflated: it moves to its file on the way.
    QTest::newRow("compressed, long inflated: staged")
        << length(deflated) + "Content-Encoding: deflate\r\n"
        << deflated << inflated << false;
}

// A listed package's short body is kept in memory and never written to the
// staging; any other goes to its staged file, also one that grows past the
// bound after its headers said it would not.
void TestTransfer::packageBodyHeldOrStaged()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, body);
    QFETCH(bool, held);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        // Answered once the request is read: closing on unread bytes resets the connection.
        connect(peer, &QTcpSocket::readyRead, peer, [&, peer] {
            bool requestRead = false;
            // Takes lines as far as they have arrived. A request that comes in several parts
            // continues at the next signal, and the blank line that ends its headers triggers the
            // answer.
            while (!requestRead && peer->canReadLine())
                requestRead = peer->readLine() == "\r\n";
            if (!requestRead)
                return;
            peer->write("HTTP/1.1 200 OK\r\n" + headers + "Connection: close\r\n\r\n" + sent);
            peer->disconnectFromHost();
        });
    });
    QTemporaryDir staging;
    TovrinUpdater updater;
    UpdaterProbe probe(updater);
    const QUrl url(QString("http://127.0.0.1:%1/f/a.dll.0123456789abcdef0123456789abcdef.zip")
                       .arg(server.serverPort()));
    probe.stagingDir() = staging.path();
    probe.baseUrl() = QUrl(QString("http://127.0.0.1:%1/f/").arg(server.serverPort()));
    // createUpdateFile() and the arrival of data both work from this record, so it has to describe
    // the same URL that is fetched below.
    probe.current() = {Request::ListedPackage, url,
                       stagedPathFor(staging.path(), "2", url, probe.baseUrl()), 0, -1};
    QVERIFY(updater.createUpdateFile());
    QNetworkReply *reply = fetch(updater, url);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // What the end of the transfer takes.
    QVERIFY(QMetaObject::invokeMethod(&updater, "httpReadyRead", Qt::DirectConnection));
    const QString stagedPath = probe.current().stagedPath;
    QCOMPARE(probe.holdingBody(), held);
    if (held) {
        // A held body leaves no trace in the staging directory, neither an open file nor an empty
        // one.
        QCOMPARE(probe.downloadFile(), nullptr);
        QVERIFY(probe.heldBody() == body);
        QVERIFY(!QFileInfo::exists(stagedPath));
        return;
    }
    QVERIFY(probe.downloadFile());
    // Once the file exists it has the whole body, including what was held before the change, and
    // memory keeps no second copy.
    QVERIFY(probe.heldBody().isEmpty());
    probe.downloadFile()->flush();
    QVERIFY(readFile(stagedPath) == body);
}

void TestTransfer::certificateChecks_data()
{
    QTest::addColumn<QStringList>("altNames");
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::newRow("trusted") << QStringList{"IP:127.0.0.1", "DNS:localhost"} << true
                             << QNetworkReply::NoError;
    QTest::newRow("untrusted CA") << QStringList{"IP:127.0.0.1"} << false
                                  << QNetworkReply::SslHandshakeFailedError;
    // The authority is trusted here and the certificate was issued for another host, so trust
    // alone is not enough.
    QTest::newRow("name mismatch")
        << QStringList{"DNS:elsewhere.invalid"} << true << QNetworkReply::SslHandshakeFailedError;
}

void TestTransfer::certificateChecks()
{
    QFETCH(QStringList, altNames);
    QFETCH(bool, trustCa);
    QFETCH(QNetworkReply::NetworkError, error);
    TestCa ca;
    QVERIFY2(ca.create() && ca.issueServerCertificate("server", altNames),
             qPrintable(ca.lastError()));
    NginxServer https;
    QVERIFY(writeFile(https.root() + "/doc.json", "{}"));
    QVERIFY(https.start(ca.certificatePath("server"), ca.keyPath("server")));
    // Has to be set before the request is made, and is removed before the first check that can end
    // the test; otherwise later rows and tests would trust this authority too.
    if (trustCa)
        qputenv("SSL_CERT_FILE", ca.caPath().toUtf8());
    TovrinUpdater updater;
    QNetworkReply *reply = fetch(updater, QUrl(https.url("/doc.json")));
    qunsetenv("SSL_CERT_FILE");
    QCOMPARE(reply->error(), error);
    https.requests(error == QNetworkReply::NoError ? 1 : 0);
    // After a failed handshake the server must not have seen any request: the path is not sent
    // before the certificate has been accepted.
    QCOMPARE(https.requestedPaths(),
             error == QNetworkReply::NoError ? QStringList{"/doc.json"} : QStringList{});
}

// A bundle for a company's own authority adds to the public anchors instead
// of replacing them.
void TestTransfer::addedAnchorsKeepSystemOnes()
{
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.lastError()));
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // Without system anchors there would be nothing to show as kept, and first() below needs at
    // least one.
    if (system.isEmpty())
        QSKIP("no system trust anchors on this machine");
    const QSslCertificate added = QSslCertificate::fromPath(ca.caPath()).value(0);
    QVERIFY(!added.isNull());
    // The authority is absent until the variable is set and present in the next call, so the
    // variable is read anew for each configuration and not once per process.
    QVERIFY(!transfer::tlsConfiguration().caCertificates().contains(added));
    qputenv("SSL_CERT_FILE", ca.caPath().toUtf8());
    const QList<QSslCertificate> anchors = transfer::tlsConfiguration().caCertificates();
    qunsetenv("SSL_CERT_FILE");
    QVERIFY(anchors.contains(added));
    QVERIFY(anchors.contains(system.first()));
    // Peer verification has to stay on without any added bundle as well.
    QCOMPARE(transfer::tlsConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
}

void TestTransfer::stalledTransferIsAborted()
{
    QTcpServer silent; // accepts and never answers
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(
        QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/config.json").arg(silent.serverPort()))));
    // 300 ms without an arrival, measured here from the start because the server sends nothing at
    // all. The 30 seconds below only bound the test.
    transfer::abortWhenStalled(reply, 300);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    delete reply;
}

// Bytes keep arriving, each well within the limit, for longer than the limit
// in total: the limit counts from the last arrival.
void TestTransfer::tricklingTransferIsNotAborted()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket *peer = nullptr;
    QTimer tick;
    int sent = 0;
    const int pieces = 30;
    // The timer starts once there is a connection, so its handler always finds a peer. The
    // announced length of 30 has to equal the number of pieces, or the reply would not end without
    // an error.
    connect(&server, &QTcpServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        peer->write("HTTP/1.1 200 OK\r\nContent-Length: 30\r\nConnection: close\r\n\r\n");
        tick.start(100);
    });
    connect(&tick, &QTimer::timeout, this, [&] {
        peer->write("x");
        if (++sent == pieces) {
            tick.stop();
            peer->disconnectFromHost();
        }
    });
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(
        QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/slow").arg(server.serverPort()))));
    // 30 bytes at 100 ms each take about 3 seconds, twice this limit, while each gap is only a
    // fifteenth of it. A limit on the total time would cancel the transfer halfway.
    transfer::abortWhenStalled(reply, 1500);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->readAll(), QByteArray(pieces, 'x'));
    delete reply;
}

// The same trickle against a rate floor: given up after the first window,
// whatever the stall limit.
void TestTransfer::tricklingTransferBelowTheFloorIsAborted()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket *peer = nullptr;
    QTimer tick;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        peer->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
        tick.start(50);
    });
    connect(&tick, &QTimer::timeout, this, [&] { peer->write("x"); });
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(
        QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/slow").arg(server.serverPort()))));
    // Longer than the test waits, so it cannot be what ends the transfer.
    transfer::abortWhenStalled(reply, 60000);
    // 1024 bytes a second over a window of 500 ms make a floor of 512 bytes. One byte every 50 ms
    // brings about 10 in that time.
    transfer::abortWhenTooSlow(reply, 500, 1024);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Must be announced before the message appears. It is also a check: the test fails if no such
    // message comes, so both the reason and the computed floor are verified.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("^transfer too slow: \\d+ bytes in 500 ms, "
                                                        "below the floor of 512 \"/slow\"$"));
    QVERIFY(finished.wait(30000));
    // The same error as for a stalled transfer, so only the message above tells the two apart.
    QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
    delete reply;
}

QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
