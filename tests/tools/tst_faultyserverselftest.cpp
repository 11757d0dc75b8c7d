/*
 * Runs one table-driven test against FaultyServer: a row holds a scripted response, a request path
 * and what a client must receive. The test sends a GET over a plain socket and splits the raw
 * bytes with parse(), so that a body shorter or longer than its Content-Length is seen as it came.
 * Rows that stay open end on the stall count and the body size, the others on the disconnect.
 */
#include "faultyserver.h"
#include "testsupport.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

using namespace testsupport;

// The data table keeps its cells as QVariant, which needs the type declared, and declared outside
// any namespace.
Q_DECLARE_METATYPE(testsupport::FaultyResponse)

namespace {

struct Received
{
    int status = 0;
    qint64 announced = -1; // Content-Length, or -1 without one
    QByteArray location;
    QByteArray body;
};

// False until the blank line after the headers has arrived, so it can be called again on a growing
// buffer. Everything behind that line is the body, whatever Content-Length says.
bool parse(const QByteArray &bytes, Received &received)
{
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    // The second word of "HTTP/1.1 404 Not Found" gives 404; a line without one gives 0.
    received.status = lines.first().split(' ').value(1).toInt();
    for (const QByteArray &line : lines) {
        // A line without a colon, such as the status line, matches neither name below.
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            received.announced = value.toLongLong();
        else if (name == "location")
            received.location = value;
    }
    received.body = bytes.mid(end + 4);
    return true;
}

// Byte i is 'a' + i % 26, so offset 27 holds 'b'. The endless response has to send these same
// letters.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

} // namespace

class TestFaultyServer : public QObject
{
    Q_OBJECT

private slots:
    void serves_data();
    void serves();
};

void TestFaultyServer::serves_data()
{
    QTest::addColumn<FaultyResponse>("response"); // served at /f, or a directory at /d/ when empty
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("staysOpen");

    const QByteArray hundred = pattern(100);
    const QString f = QStringLiteral("/f");
    QTest::newRow("whole body") << FaultyResponse::ok("hello") << f << 200 << 5LL << QByteArray()
                                << QByteArray("hello") << false;
    QTest::newRow("unknown path") << FaultyResponse::ok("hello") << QStringLiteral("/g") << 404
                                  << qint64(FaultyResponse::error(404).body.size()) << QByteArray()
                                  << FaultyResponse::error(404).body << false;
    QTest::newRow("server error") << FaultyResponse::error(500) << f << 500
                                  << qint64(FaultyResponse::error(500).body.size()) << QByteArray()
                                  << FaultyResponse::error(500).body << false;
    QTest::newRow("redirect") << FaultyResponse::redirect("/elsewhere") << f << 301
                              << qint64(FaultyResponse::redirect("/elsewhere").body.size())
                              << QByteArray("/elsewhere")
                              << FaultyResponse::redirect("/elsewhere").body << false;
    QTest::newRow("stall mid-body") << FaultyResponse::stallAfter(hundred, 40) << f << 200 << 100LL
                                    << QByteArray() << hundred.left(40) << true;
    QTest::newRow("close mid-body") << FaultyResponse::closeAfter(hundred, 40) << f << 200 << 100LL
                                    << QByteArray() << hundred.left(40) << false;
    QTest::newRow("longer than announced")
        << FaultyResponse::longerThanLength("12345", "678") << f << 200 << 5LL << QByteArray()
        << QByteArray("12345678") << false;
    // -1 is what Received::announced keeps when no Content-Length came.
    QTest::newRow("no length") << FaultyResponse::withoutLength("abc") << f << 200 << -1LL
                               << QByteArray() << QByteArray("abc") << false;
    QTest::newRow("endless, capped") << FaultyResponse::endless(3 << 20) << f << 200 << -1LL
                                     << QByteArray() << pattern(3 << 20) << false;
    // Here the body column is also what serves() writes into the file before asking for it.
    QTest::newRow("file from a directory")
        << FaultyResponse() << QStringLiteral("/d/子/a b.bin") << 200 << 200000LL << QByteArray()
        << pattern(200000) << false;
}

void TestFaultyServer::serves()
{
    QFETCH(FaultyResponse, response);
    QFETCH(QString, request);
    QFETCH(int, status);
    QFETCH(qint64, announced);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, body);
    QFETCH(bool, staysOpen);

    FaultyServer server;
    QVERIFY(server.start());
    QTemporaryDir dir;
    if (request.startsWith(QLatin1String("/d/"))) {
        QVERIFY(writeFile(dir.path() + QStringLiteral("/子/a b.bin"), body));
        server.serveDirectory(QStringLiteral("/d/"), dir.path());
    } else {
        server.serve(QStringLiteral("/f"), response);
    }

    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(socket.waitForConnected(10000));
    // Slashes stay and the rest is encoded: "/d/子/a b.bin" goes out as "/d/%E5%AD%90/a%20b.bin",
    // while requests() must list the decoded path.
    socket.write("GET " + QUrl::toPercentEncoding(request, "/") +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

    QByteArray bytes;
    Received received;
    auto complete = [&] {
        socket.waitForReadyRead(20);
        bytes += socket.readAll();
        // A stalled connection never closes by itself, so its end is the server's count together
        // with a body of the expected size.
        if (staysOpen)
            return server.stalled() == 1 && parse(bytes, received) &&
                   received.body.size() == body.size();
        return socket.state() == QAbstractSocket::UnconnectedState;
    };
    QVERIFY(waitFor(complete, 30000));
    // Takes what may still lie in the buffer after the disconnect.
    bytes += socket.readAll();
    QVERIFY(parse(bytes, received));
    QCOMPARE(received.status, status);
    QCOMPARE(received.announced, announced);
    QCOMPARE(received.location, location);
    QCOMPARE(received.body.size(), body.size());
    QVERIFY(received.body == body);
    QCOMPARE(server.requests(), QStringList{request});

    // Stopping the server ends even a stalled connection.
    QCOMPARE(socket.state() == QAbstractSocket::ConnectedState, staysOpen);
    server.stop();
    QVERIFY(waitFor([&] {
        socket.waitForReadyRead(20);
        return socket.state() == QAbstractSocket::UnconnectedState;
    }));
}

QTEST_GUILESS_MAIN(TestFaultyServer)
#include "tst_faultyserverselftest.moc"
