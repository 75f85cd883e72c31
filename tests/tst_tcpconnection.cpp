// SPDX-License-Identifier: GPL-3.0-or-later
// The real connection on loopback sockets.
#include "net/TcpConnection.h"

#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace tandemlark;

namespace {

// A loopback server that accepts one client.
struct LoopbackServer {
    LoopbackServer() { QVERIFY(server.listen(QHostAddress::LocalHost, 0)); }
    QTcpSocket *accept()
    {
        if (!server.hasPendingConnections() && !server.waitForNewConnection(5000))
            return nullptr;
        return server.nextPendingConnection();
    }
    quint16 port() const { return server.serverPort(); }
    QTcpServer server;
};

} // namespace

class TcpConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void refusedConnection_isAnErrorEvent();
    void emptyHost_isAnErrorEventAfterTheCall();
    void dataArrives_andSendGoesOut();
    void dataArrival_neverNests();
    void serverClose_isReportedAfterItsData();
    void noReply_timesOut();
    void sendOnAClosedConnection_fails();
    void closeInsideTheReadHandler_socketOutlivesTheHandler();
    void abort_resetsSoNothingQueuedArrives();
    void immediateConnectFailure_isOneErrorAfterConnect_data();
    void immediateConnectFailure_isOneErrorAfterConnect();
    void replyHeldBehindARunningHandler_doesNotTimeOut();
    void lastCommandBeforeClose_reachesTheServer();
    void largeArrivals_comeInBoundedPieces();
};

void TcpConnectionTest::refusedConnection_isAnErrorEvent()
{
    quint16 freePort = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    TcpConnection connection;
    QSignalSpy errors(&connection, &Connection::Error);
    connection.Connect(QStringLiteral("127.0.0.1"), freePort);
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].value<qint16>(), SocketErrorNumber::ConnectionRefused);
    QVERIFY(!errors[0][1].toString().isEmpty());
}

void TcpConnectionTest::emptyHost_isAnErrorEventAfterTheCall()
{
    for (const QString &host : { QString(), QStringLiteral("   ") }) {
        TcpConnection connection;
        QSignalSpy errors(&connection, &Connection::Error);
        connection.Connect(host, 110);
        QCOMPARE(errors.size(), 0);
        QTRY_COMPARE(errors.size(), 1);
        QCOMPARE(errors[0][0].value<qint16>(), SocketErrorNumber::HostNotFound);
    }
}

void TcpConnectionTest::dataArrives_andSendGoesOut()
{
    LoopbackServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.port());
    QTcpSocket *peer = server.accept();
    QVERIFY(peer);
    QSignalSpy arrivals(&connection, &Connection::DataArrival);
    peer->write("+OK hello\r\n");
    QTRY_VERIFY(arrivals.size() >= 1);
    QCOMPARE(connection.GetData(), QByteArray("+OK hello\r\n"));
    QCOMPARE(connection.LocalIP(), QStringLiteral("127.0.0.1"));
    QVERIFY(!connection.SendData("USER ann\r\n"));
    QByteArray atServer;
    QTRY_COMPARE((atServer += peer->readAll()), QByteArray("USER ann\r\n"));
}

void TcpConnectionTest::dataArrival_neverNests()
{
    LoopbackServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.port());
    QTcpSocket *peer = server.accept();
    QVERIFY(peer);

    int depth = 0;
    int maxDepth = 0;
    int events = 0;
    QByteArray received;
    connect(&connection, &Connection::DataArrival, this, [&] {
        ++depth;
        ++events;
        maxDepth = qMax(maxDepth, depth);
        received += connection.GetData();
        if (events == 1) {
            // A modal box runs an event loop like this one; more data arrives meanwhile.
            peer->write("second\r\n");
            peer->flush();
            QEventLoop nested;
            QTimer::singleShot(300, &nested, &QEventLoop::quit);
            nested.exec();
        }
        --depth;
    });
    peer->write("first\r\n");
    QTRY_COMPARE(received, QByteArray("first\r\nsecond\r\n"));
    QCOMPARE(maxDepth, 1);
    QCOMPARE(events, 2);
}

void TcpConnectionTest::serverClose_isReportedAfterItsData()
{
    LoopbackServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.port());
    QTcpSocket *peer = server.accept();
    QVERIFY(peer);
    QStringList order;
    QByteArray received;
    connect(&connection, &Connection::DataArrival, this, [&] {
        order << QStringLiteral("data");
        received += connection.GetData();
    });
    connect(&connection, &Connection::Error, this,
        [&](qint16 number, const QString &) { order << QString::number(number); });
    peer->write("421 closing\r\n");
    peer->disconnectFromHost();
    QTRY_VERIFY(order.contains(QString::number(SocketErrorNumber::ClosedByServer)));
    QCOMPARE(order.first(), QStringLiteral("data"));
    QCOMPARE(received, QByteArray("421 closing\r\n"));
}

void TcpConnectionTest::noReply_timesOut()
{
    LoopbackServer server;
    TcpConnection connection;
    QSignalSpy errors(&connection, &Connection::Error);
    connection.Connect(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(server.accept());
    connection.awaitReply(200);
    QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(errors[0][0].value<qint16>(), SocketErrorNumber::TimedOut);
    QVERIFY(errors[0][1].toString().contains(QLatin1String("timed out")));
    QVERIFY(connection.SendData("x"));

    // A wait that is stopped never fires.
    TcpConnection quiet;
    QSignalSpy quietErrors(&quiet, &Connection::Error);
    quiet.Connect(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(server.accept());
    quiet.awaitReply(100);
    quiet.stopAwaitingReply();
    QTest::qWait(300);
    QCOMPARE(quietErrors.size(), 0);
}

void TcpConnectionTest::sendOnAClosedConnection_fails()
{
    TcpConnection connection;
    const auto error = connection.SendData("QUIT\r\n");
    QVERIFY(error);
    QCOMPARE(error->number, SocketErrorNumber::NotConnected);
    connection.Close();
    QVERIFY(connection.GetData().isEmpty());
}

// Sessions close the connection from inside its read handler (a refused reply) and then show
// a box, whose event loop sees the lingering close finish. The socket must survive until Qt
// has left the read notification it is still inside, then go.
void TcpConnectionTest::closeInsideTheReadHandler_socketOutlivesTheHandler()
{
    LoopbackServer server;
    for (int run = 0; run < 25; ++run) {
        TcpConnection connection;
        connection.Connect(QStringLiteral("127.0.0.1"), server.port());
        QTcpSocket *peer = server.accept();
        QVERIFY(peer);
        bool handlerRunning = false;
        int destroyedInHandler = 0;
        QList<QPointer<QTcpSocket>> sockets;
        connect(&connection, &Connection::DataArrival, this, [&] {
            handlerRunning = true;
            (void)connection.GetData();
            for (QTcpSocket *socket : connection.findChildren<QTcpSocket *>()) {
                sockets.push_back(socket);
                connect(socket, &QObject::destroyed, this, [&] {
                    if (handlerRunning)
                        ++destroyedInHandler;
                });
            }
            QVERIFY(!connection.SendData("QUIT\r\n"));
            connection.Close(); // lingers: QUIT is still queued
            QEventLoop box;
            QTimer::singleShot(100, &box, &QEventLoop::quit);
            box.exec(QEventLoop::DialogExec);
            handlerRunning = false;
        });
        peer->write("-ERR no\r\n");
        QTRY_VERIFY(!sockets.isEmpty());
        QTRY_VERIFY(!handlerRunning);
        QByteArray atServer;
        QTRY_COMPARE((atServer += peer->readAll()), QByteArray("QUIT\r\n"));
        QCOMPARE(destroyedInHandler, 0);
        // Gone once the handler has returned, not kept for the life of the connection.
        QTRY_VERIFY(std::all_of(sockets.begin(), sockets.end(), [](const auto &s) { return !s; }));
        delete peer;
    }
}

// What the connection had handed to the system for sending does not reach the server once
// the connection is aborted: a message whose end had not arrived never completes.
void TcpConnectionTest::abort_resetsSoNothingQueuedArrives()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), listener.serverPort());
    QVERIFY(listener.waitForNewConnection(5000));
    QTcpSocket *peer = listener.nextPendingConnection();
    QVERIFY(peer);
    peer->setReadBufferSize(4096); // reads nothing more until the test does
    QTRY_COMPARE(connection.findChildren<QTcpSocket *>().size(), 1);
    QTcpSocket *socket = connection.findChildren<QTcpSocket *>().constFirst();
    QTRY_VERIFY(socket->state() == QAbstractSocket::ConnectedState);

    const QByteArray message = QByteArray(512 * 1024, 'x') + "\r\n.\r\n";
    QVERIFY(!connection.SendData(message));
    // All of it has left the program: only the system still holds the tail.
    QTRY_COMPARE(socket->bytesToWrite(), qint64(0));
    QTest::qWait(50);
    connection.Abort();

    QByteArray received;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && peer->state() == QAbstractSocket::ConnectedState) {
        received += peer->readAll();
        QTest::qWait(5);
    }
    received += peer->readAll();
    QVERIFY(peer->state() != QAbstractSocket::ConnectedState);
    QVERIFY2(received.size() < message.size(), qPrintable(QString::number(received.size())));
    QVERIFY(!received.endsWith("\r\n.\r\n"));
}

void TcpConnectionTest::immediateConnectFailure_isOneErrorAfterConnect_data()
{
    // The system refuses these at once, without a packet leaving the machine.
    QTest::addColumn<QString>("address");
    QTest::newRow("multicast 224.0.0.1") << QStringLiteral("224.0.0.1");
    QTest::newRow("link-local fe80::1 without scope") << QStringLiteral("fe80::1");
}

void TcpConnectionTest::immediateConnectFailure_isOneErrorAfterConnect()
{
    QFETCH(QString, address);
    const int connectTimeoutMs = 200;
    TcpConnection connection(nullptr, connectTimeoutMs);
    QSignalSpy errors(&connection, &Connection::Error);
    connection.Connect(address, 25);
    const qsizetype errorsInsideConnect = errors.size();
    connection.awaitReply(connectTimeoutMs); // what a session does next
    QTRY_COMPARE(errors.size(), 1);
    QVERIFY2(errors[0][0].value<qint16>() != SocketErrorNumber::TimedOut,
        qPrintable(errors[0][1].toString()));
    // Neither the connect wait nor the reply wait runs on a failed connection.
    QTest::qWait(4 * connectTimeoutMs);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errorsInsideConnect, 0); // an event after the call, as every failure to connect
    QVERIFY(connection.SendData("x"));
}

// A handler that shows a box holds back the next delivery; the reply that arrives meanwhile
// counts, and the wait does not expire on it.
void TcpConnectionTest::replyHeldBehindARunningHandler_doesNotTimeOut()
{
    LoopbackServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.port());
    QTcpSocket *peer = server.accept();
    QVERIFY(peer);
    QSignalSpy errors(&connection, &Connection::Error);
    const int waitMs = 150;
    QByteArrayList deliveries;
    connect(&connection, &Connection::DataArrival, this, [&] {
        deliveries.push_back(connection.GetData());
        if (deliveries.size() == 1) {
            QVERIFY(!connection.SendData("NOOP\r\n"));
            connection.awaitReply(waitMs);
            QTimer::singleShot(waitMs / 3, peer, [peer] { peer->write("+OK\r\n"); });
            QEventLoop box;
            QTimer::singleShot(4 * waitMs, &box, &QEventLoop::quit);
            box.exec(QEventLoop::DialogExec);
        } else {
            connection.stopAwaitingReply();
        }
    });
    peer->write("+OK ready\r\n");
    QTRY_COMPARE(deliveries.size(), 2);
    QCOMPARE(deliveries[1], QByteArray("+OK\r\n"));
    QTest::qWait(2 * waitMs);
    QCOMPARE(errors.size(), 0);
}

// QUIT sent and the connection closed within one event, and the program ending before its
// event loop turns again (the window closed): the server still gets QUIT.
void TcpConnectionTest::lastCommandBeforeClose_reachesTheServer()
{
    LoopbackServer server;
    auto connection = std::make_unique<TcpConnection>();
    connection->Connect(QStringLiteral("127.0.0.1"), server.port());
    QTcpSocket *peer = server.accept();
    QVERIFY(peer);
    QTRY_COMPARE(connection->LocalIP(), QStringLiteral("127.0.0.1"));
    QVERIFY(!connection->SendData("QUIT\r\n"));
    connection->Close();
    connection.reset();
    QByteArray atServer;
    QTRY_COMPARE((atServer += peer->readAll()), QByteArray("QUIT\r\n"));
}

// A server far faster than the program: what one DataArrival carries stays bounded, and
// every byte arrives in order.
void TcpConnectionTest::largeArrivals_comeInBoundedPieces()
{
    LoopbackServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.port());
    QTcpSocket *peer = server.accept();
    QVERIFY(peer);
    QByteArray sent;
    for (int block = 0; sent.size() < 32 * 1024 * 1024; ++block)
        sent += QByteArray(1024 * 1024, char('a' + block % 26));
    peer->write(sent);
    QByteArray received;
    qsizetype largest = 0;
    QObject::connect(&connection, &Connection::DataArrival, [&] {
        const QByteArray piece = connection.GetData();
        largest = qMax(largest, piece.size());
        received += piece;
    });
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), sent.size(), 30000);
    QVERIFY(received == sent);
    QVERIFY2(largest <= 1024 * 1024, qPrintable(QString::number(largest)));
}

QTEST_GUILESS_MAIN(TcpConnectionTest)
#include "tst_tcpconnection.moc"
