// SPDX-License-Identifier: GPL-3.0-or-later
// A server that writes each reply in several small writes, with Nagle's algorithm on, sends a
// piece only once the one before is acknowledged; a client that delays its ACKs (Linux does
// so on a connection where it both reads and writes) makes it wait ~40 ms for every piece.
// The connection acknowledges what it reads at once. The verdict is the system's own count of
// ACKs sent late by the delayed-ACK timer (TcpExt DelayedACKs), read in a network namespace of
// the test's own (tests/run-test --net), where no other connection adds to it.
#include "net/TcpConnection.h"
#include "support/TestWindow.h"
#include "window/Form1.h"

#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

constexpr int messageCount = 100;

QByteArray linkText(const char *path)
{
    char text[256] = {};
    const ssize_t size = ::readlink(path, text, sizeof text - 1);
    return size > 0 ? QByteArray(text, size) : QByteArray();
}

QString noPrivateNetwork()
{
    if (!qEnvironmentVariable("TANDEMLARK_PRIVATE_NAMESPACE").contains(QLatin1String("--net")))
        return QStringLiteral("no private network namespace (ctest runs this in one, through "
                              "tests/run-test --net), so the system's counters count every "
                              "other connection of the machine too");
    const QByteArray initNamespace = linkText("/proc/1/ns/net");
    if (!initNamespace.isEmpty() && initNamespace == linkText("/proc/self/ns/net"))
        return QStringLiteral("this is the machine's own network namespace");
    return {};
}

// ACKs sent by the delayed-ACK timer in this network namespace, or -1 if unreadable.
qint64 delayedAcks()
{
    QFile file(QStringLiteral("/proc/net/netstat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArrayList lines = file.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("TcpExt:") || !lines[i + 1].startsWith("TcpExt:"))
            continue;
        const QByteArrayList names = lines[i].simplified().split(' ');
        const QByteArrayList values = lines[i + 1].simplified().split(' ');
        const qsizetype at = names.indexOf("DelayedACKs");
        if (at > 0 && at < values.size())
            return values[at].toLongLong();
    }
    return -1;
}

// Segments that TCP has sent in this network namespace (Tcp OutSegs), or -1 if unreadable.
qint64 segmentsSent()
{
    QFile file(QStringLiteral("/proc/net/snmp"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArrayList lines = file.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("Tcp:") || !lines[i + 1].startsWith("Tcp:"))
            continue;
        const QByteArrayList names = lines[i].simplified().split(' ');
        const QByteArrayList values = lines[i + 1].simplified().split(' ');
        const qsizetype at = names.indexOf("OutSegs");
        if (at > 0 && at < values.size())
            return values[at].toLongLong();
    }
    return -1;
}

QByteArray message(int number)
{
    return "From: sender@example.org\r\nTo: tester@example.org\r\nSubject: message "
        + QByteArray::number(number) + "\r\n\r\n" + QByteArray(900, 'x') + "\r\n";
}

// POP3 with every reply to RETR in four writes (status line, header, body, terminating
// line), each handed to the system on its own, Nagle's algorithm on as sockets have it.
class SmallWritesPop3Server : public QObject {
public:
    SmallWritesPop3Server() { m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }
    bool isListening() const { return m_server.isListening(); }

    void start()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client = m_server.nextPendingConnection();
            connect(m_client, &QTcpSocket::readyRead, this, [this] { takeLines(); });
            write("+OK ready\r\n");
        });
    }

    int deleted = 0;
    bool quit = false;

private:
    void write(const QByteArray &piece)
    {
        m_client->write(piece);
        m_client->flush(); // one write of its own
    }

    void takeLines()
    {
        m_pending += m_client->readAll();
        qsizetype end;
        while ((end = m_pending.indexOf("\r\n")) >= 0) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 2);
            answer(line);
        }
    }

    void answer(const QByteArray &line)
    {
        if (line.startsWith("STAT")) {
            write("+OK " + QByteArray::number(messageCount) + " 100000\r\n");
        } else if (line.startsWith("RETR ")) {
            const QByteArray text = message(line.mid(5).toInt());
            const qsizetype headerEnd = text.indexOf("\r\n\r\n") + 4;
            write("+OK " + QByteArray::number(text.size()) + " octets\r\n");
            write(text.left(headerEnd));
            write(text.mid(headerEnd));
            write(".\r\n");
        } else if (line.startsWith("DELE ")) {
            ++deleted;
            write("+OK deleted\r\n");
        } else if (line.startsWith("QUIT")) {
            quit = true;
            write("+OK bye\r\n");
            m_client->disconnectFromHost();
        } else {
            write("+OK\r\n");
        }
    }

    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    QByteArray m_pending;
};

} // namespace

class QuickAckTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void server_stallsAClientThatDelaysItsAcks();
    void getMail_noDelayedAckHoldsTheServerUp();
    void answeredReplies_carryTheirAckWithTheCommand();
};

void QuickAckTest::initTestCase()
{
    const QString why = noPrivateNetwork();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    if (delayedAcks() < 0)
        QSKIP("the system's TCP counters (/proc/net/netstat) cannot be read");
}

// The fixture shows the fault: a client of the system's defaults, reading and answering as
// the session does, leaves the server waiting on a delayed ACK for nearly every message.
void QuickAckTest::server_stallsAClientThatDelaysItsAcks()
{
    SmallWritesPop3Server server;
    QVERIFY(server.isListening());
    server.start();
    QTcpSocket client;
    int next = messageCount;
    int received = 0;
    QByteArray pending;
    bool greeted = false;
    QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] {
        pending += client.readAll();
        if (!greeted) {
            if (!pending.endsWith("\r\n"))
                return;
            greeted = true;
            pending.clear();
            client.write("RETR " + QByteArray::number(next) + "\r\n");
            return;
        }
        if (!pending.endsWith("\r\n.\r\n"))
            return;
        pending.clear();
        ++received;
        if (--next > 0)
            client.write("RETR " + QByteArray::number(next) + "\r\n");
    });
    const qint64 before = delayedAcks();
    client.connectToHost(QHostAddress::LocalHost, server.port());
    QTRY_COMPARE_WITH_TIMEOUT(received, messageCount, 120'000);
    const qint64 late = delayedAcks() - before;
    QVERIFY2(late >= messageCount / 2,
        qPrintable(QStringLiteral("only %1 ACKs were sent late for %2 messages")
                       .arg(late)
                       .arg(messageCount)));
}

// Get Mail from the same server: every message stored and deleted, and (nearly) no ACK left
// to the timer. A busy machine may leave the window's thread away for longer than the timer
// now and then, hence the margin; without the fix nearly every message costs one.
void QuickAckTest::getMail_noDelayedAckHoldsTheServerUp()
{
    SmallWritesPop3Server server;
    QVERIFY(server.isListening());
    server.start();
    TestWindow window(server.port(), 25);
    window.logIn(QStringLiteral("tester"), QStringLiteral("secret"));
    const qint64 before = delayedAcks();
    window.clickGetMail();
    QVERIFY(window.waitForPop3(120'000));
    const qint64 late = delayedAcks() - before;
    QCOMPARE(window.boxes.boxes.size(), 0);
    QCOMPARE(window.storedMessages().size(), messageCount);
    QCOMPARE(window.storedMessages().front(), message(1) + "\r\n");
    QCOMPARE(server.deleted, messageCount);
    QTRY_VERIFY(server.quit);
    QVERIFY2(late <= messageCount / 10,
        qPrintable(
            QStringLiteral("%1 ACKs were sent late for %2 messages").arg(late).arg(messageCount)));
}

// A reply answered at once by the next command needs no ACK of its own: the command carries
// it. A server that answers every command in one write and a client that sends one command a
// reply make a segment each way a round trip; an ACK sent for each reply before it is answered
// would be a third.
void QuickAckTest::answeredReplies_carryTheirAckWithTheCommand()
{
    if (segmentsSent() < 0)
        QSKIP("the system's TCP counters (/proc/net/snmp) cannot be read");
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> peer;
    QByteArray pending;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, this, [&] {
            pending += peer->readAll();
            for (qsizetype end; (end = pending.indexOf("\r\n")) >= 0;) {
                pending.remove(0, end + 2);
                peer->write("250 ok\r\n");
                peer->flush();
            }
        });
        peer->write("220 ready\r\n");
    });
    constexpr int commands = 200;
    TcpConnection connection;
    int replies = 0;
    qint64 before = -1;
    connect(&connection, &Connection::DataArrival, this, [&] {
        connection.GetData();
        if (replies == 0)
            before = segmentsSent(); // the handshake and the greeting are behind
        if (++replies <= commands)
            QVERIFY(!connection.SendData("NOOP\r\n"));
    });
    connection.Connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_COMPARE_WITH_TIMEOUT(replies, commands + 1, 60'000);
    const qint64 sent = segmentsSent() - before;
    // A busy machine may keep the thread from answering before the delayed-ACK timer now and
    // then, hence the margin.
    QVERIFY2(sent <= 2 * commands + commands / 4,
        qPrintable(QStringLiteral("%1 segments for %2 round trips").arg(sent).arg(commands)));
}

QTEST_MAIN(QuickAckTest)
#include "tst_quickack.moc"
