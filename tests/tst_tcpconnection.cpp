// SPDX-License-Identifier: GPL-3.0-or-later
// The real connection on loopback sockets.
#include "net/TcpConnection.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback server whose accepted connection is a bare descriptor, read and written by the test
// alone with recv(2) and send(2): no event loop takes its bytes, and no write(2) of its counts
// against the thread.
class RawServer : public QTcpServer {
public:
    RawServer() { QVERIFY(listen(QHostAddress::LocalHost, 0)); }
    ~RawServer() override
    {
        if (m_peer >= 0)
            ::close(m_peer);
    }
    int accept()
    {
        if (m_peer < 0)
            waitForNewConnection(5000);
        return m_peer;
    }
    // Waits for the bytes without turning the event loop; at most 5 seconds without any.
    QByteArray receive(qsizetype count) const
    {
        QByteArray received;
        while (received.size() < count) {
            pollfd readable { m_peer, POLLIN, 0 };
            if (::poll(&readable, 1, 5000) <= 0)
                break;
            char piece[64 * 1024];
            const ssize_t got = ::recv(m_peer, piece, sizeof piece, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            received.append(piece, got);
        }
        return received;
    }
    void send(const QByteArray &bytes) const
    {
        QCOMPARE(::send(m_peer, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL),
            ssize_t(bytes.size()));
    }

    // Ends the connection with a reset: a linger time of zero, then close.
    void reset()
    {
        const ::linger now { 1, 0 };
        QCOMPARE(::setsockopt(m_peer, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
        ::close(std::exchange(m_peer, -1));
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_peer = int(descriptor); }

private:
    int m_peer = -1;
};

// The write(2) calls this thread has made (write, writev and the like, as the kernel counts
// them in its accounting; send(2) is none of them): the wake-ups of the event loop through its
// eventfd among them. -1 where the system does not tell.
qint64 threadWriteCalls()
{
    QFile io(QStringLiteral("/proc/thread-self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("syscw:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

void waitUntilConnected(const TcpConnection &connection)
{
    QTRY_VERIFY(connection.findChildren<QTcpSocket *>().size() == 1
        && connection.findChildren<QTcpSocket *>().constFirst()->state()
            == QAbstractSocket::ConnectedState);
}

} // namespace

class TcpConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void refusedConnection_isAnErrorEvent();
    void emptyHost_isAnErrorEventAfterTheCall();
    void dataArrives_andSendGoesOut();
    void dataArrival_neverNests();
    void serverClose_isReportedAfterItsData();
    void hangUpBehindAHeldStartTlsReply_isTheHandshakeHangUp();
    void noReply_timesOut();
    void sendOnAClosedConnection_fails();
    void closeInsideTheReadHandler_socketOutlivesTheHandler();
    void abort_resetsSoNothingQueuedArrives();
    void immediateConnectFailure_isOneErrorAfterConnect_data();
    void immediateConnectFailure_isOneErrorAfterConnect();
    void replyHeldBehindARunningHandler_doesNotTimeOut();
    void lastCommandBeforeClose_reachesTheServer();
    void largeArrivals_comeInBoundedPieces();
    void plainSend_reachesTheSystemWithinTheCall_data();
    void plainSend_reachesTheSystemWithinTheCall();
    void plainCommands_wakeTheEventLoopNever();
    void largePlainSend_restFollowsInOrder();
    void sendIntoAResetConnection_isOneErrorAfterTheCall();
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

// A server agrees to STARTTLS and hangs up at once, while its reply waits behind a held read:
// the handshake begun once the reply is taken fails as a hang-up during the handshake does,
// not as a connection that was never open, whichever came first on this side.
void TcpConnectionTest::hangUpBehindAHeldStartTlsReply_isTheHandshakeHangUp()
{
    LoopbackServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.port());
    QTcpSocket *peer = server.accept();
    QVERIFY(peer);
    connection.holdReading(true);
    std::optional<SocketError> startTls;
    int errors = 0;
    connect(&connection, &Connection::DataArrival, this, [&] {
        if (connection.GetData() == "220 go ahead\r\n")
            startTls = connection.StartTls();
    });
    connect(&connection, &Connection::Error, this, [&](qint16, const QString &) { ++errors; });
    peer->write("220 go ahead\r\n");
    peer->disconnectFromHost();
    // Both the reply and the hang-up have come in while reading was held.
    QTRY_VERIFY([&] {
        const QList<QTcpSocket *> sockets = connection.findChildren<QTcpSocket *>();
        return sockets.size() == 1 && sockets[0]->bytesAvailable() > 0
            && sockets[0]->state() != QAbstractSocket::ConnectedState;
    }());
    connection.holdReading(false);
    QTRY_VERIFY(startTls.has_value());
    QCOMPARE(startTls->number, SocketErrorNumber::TlsHandshakeFailed);
    QCOMPARE(startTls->description,
        QStringLiteral("The secure connection could not be set up: the server at 127.0.0.1:%1 "
                       "closed the connection during the TLS handshake.")
            .arg(server.port()));
    QTest::qWait(50);
    QCOMPARE(errors, 0); // the failure is StartTls's answer, not a second event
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

void TcpConnectionTest::plainSend_reachesTheSystemWithinTheCall_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("command") << QByteArray("MAIL FROM:<ann@example.org>\r\n");
    QByteArray message = "From: ann@example.org\r\nTo: bob@example.org\r\n\r\n";
    while (message.size() < 4096)
        message += "A line of the message's text, as many as make four kilobytes.\r\n";
    QTest::newRow("message of 4 KB") << message + "\r\n.\r\n";
}

// What the system takes at once is handed to it inside SendData: the server has it although
// this thread's event loop never turns, and the program holds nothing of it.
void TcpConnectionTest::plainSend_reachesTheSystemWithinTheCall()
{
    QFETCH(QByteArray, bytes);
    RawServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(server.accept() >= 0);
    waitUntilConnected(connection);

    QVERIFY(!connection.SendData(bytes));
    QCOMPARE(connection.bytesToWrite(), qint64(0));
    QCOMPARE(server.receive(bytes.size()), bytes);
}

// A session answers each reply with one command, from inside DataArrival. The command costs the
// thread no write(2) at all: no eventfd write to wake the event loop for a socket to watch for
// room and none to stop watching it (Qt's buffered socket made both for every command, and its
// write(2) of the command a third), since the command goes out by send(2) within the call.
void TcpConnectionTest::plainCommands_wakeTheEventLoopNever()
{
    if (threadWriteCalls() < 0)
        QSKIP("the system does not count this thread's writes (/proc/thread-self/io)");
    RawServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(server.accept() >= 0);
    waitUntilConnected(connection);
    int replies = 0;
    qint64 writesInHandlers = 0;
    connect(&connection, &Connection::DataArrival, this, [&] {
        const qint64 before = threadWriteCalls();
        if (connection.GetData() == "250 ok\r\n") {
            ++replies;
            QVERIFY(!connection.SendData("NOOP\r\n"));
        }
        writesInHandlers += threadWriteCalls() - before;
    });

    constexpr int commands = 200;
    const qint64 before = threadWriteCalls();
    for (int i = 0; i < commands; ++i) {
        server.send("250 ok\r\n");
        QTRY_COMPARE(replies, i + 1);
        QCOMPARE(server.receive(6), QByteArray("NOOP\r\n"));
    }
    const qint64 writes = threadWriteCalls() - before;
    QVERIFY2(writesInHandlers == 0, qPrintable(QString::number(writesInHandlers)));
    // Whatever else the event loop does meanwhile (the test's own waits) stays far below one
    // write a command.
    QVERIFY2(writes < commands / 10, qPrintable(QString::number(writes)));
}

// More than the system takes at once: the rest waits in the program and goes out as the server
// reads, and what is sent next goes out after it, every byte in order.
void TcpConnectionTest::largePlainSend_restFollowsInOrder()
{
    RawServer server;
    TcpConnection connection;
    connection.Connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(server.accept() >= 0);
    waitUntilConnected(connection);
    QSignalSpy written(&connection, &Connection::BytesWritten);

    QByteArray large;
    for (int block = 0; large.size() < 32 * 1024 * 1024; ++block)
        large += QByteArray(64 * 1024, char('a' + block % 26));
    QVERIFY(!connection.SendData(large));
    QVERIFY(connection.bytesToWrite() > 0);
    QVERIFY(connection.bytesToWrite() < large.size());
    const qint64 held = connection.bytesToWrite();
    const QByteArray tail("\r\n.\r\n");
    QVERIFY(!connection.SendData(tail));
    QCOMPARE(connection.bytesToWrite(), held + tail.size());

    const QByteArray expected = large + tail;
    QByteArray received;
    QDeadlineTimer deadline(60'000);
    while (received.size() < expected.size() && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        received += server.receive(qMin<qsizetype>(expected.size() - received.size(), 1));
    }
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
    QTRY_COMPARE(connection.bytesToWrite(), qint64(0));
    QVERIFY(written.size() > 0);
}

// The server has reset the connection before the program noticed: the send is taken, and the
// failure arrives as one Error event after the call, never from inside it.
void TcpConnectionTest::sendIntoAResetConnection_isOneErrorAfterTheCall()
{
    RawServer server;
    TcpConnection connection;
    QSignalSpy errors(&connection, &Connection::Error);
    connection.Connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(server.accept() >= 0);
    waitUntilConnected(connection);
    server.reset();
    QTest::qSleep(20); // the reset is the system's to deliver; the event loop does not turn

    const auto first = connection.SendData("RSET\r\n");
    const auto second = connection.SendData("QUIT\r\n");
    QCOMPARE(errors.size(), 0);
    QTRY_COMPARE(errors.size(), 1);
    QVERIFY(!first || first->number == SocketErrorNumber::NotConnected);
    QVERIFY(!second || second->number == SocketErrorNumber::NotConnected);
    QTest::qWait(100);
    QCOMPARE(errors.size(), 1);
}

QTEST_GUILESS_MAIN(TcpConnectionTest)
#include "tst_tcpconnection.moc"
