// SPDX-License-Identifier: GPL-3.0-or-later
// The real connection's secure forms on loopback: TLS from the first byte and STARTTLS,
// certificates checked, failures as Error events with their own numbers.
#include "net/CertificateCheck.h"
#include "net/TcpConnection.h"
#include "support/OldTlsServer.h"
#include "support/TestPki.h"
#include "support/TlsServers.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

using namespace tandemlark;
using namespace tandemlark::test;
using Server = TestPki::Server;
using Mode = TlsLoopbackServer::Mode;

// Drives a TcpConnection against servers running on loopback and checks which events it raises, in
// what order and with which error numbers and texts. A case usually picks a certificate from the
// shared TestPki, starts a server with it, hands the test CA to the connection, connects, and then
// compares what the client saw with what the server received. Client and in-process servers share
// one event loop, so they make progress while a test waits. STARTTLS cases also switch both ends
// by hand, with upgrade() on the server and StartTls() on the client. The metatype declarations
// let the enums travel through QTest's data columns.
Q_DECLARE_METATYPE(tandemlark::test::TestPki::Server)
Q_DECLARE_METATYPE(tandemlark::test::TlsLoopbackServer::Mode)

namespace {

// Upper limit for waits that include a handshake. The QTRY macros return as soon as their
// condition holds, so the full ten seconds pass only when a test is failing.
constexpr int handshakeTimeoutMs = 10'000;

// Every event of a connection in the order it came, with the bytes fetched on DataArrival.
struct EventLog {
    // The lambdas hold the address of this log and a reference to the connection, so the log must
    // stay where it was built for as long as the connection can emit.
    explicit EventLog(TcpConnection &connection)
    {
        QObject::connect(&connection, &Connection::Secured, [this] { events << "secured"; });
        // The entry is added before the fetch, one for each signal, so the count of "data" is the
        // count of arrivals, however many bytes each one brings.
        QObject::connect(&connection, &Connection::DataArrival, [this, &connection] {
            events << "data";
            received += connection.GetData();
        });
        QObject::connect(
            &connection, &Connection::Error, [this](qint16 number, const QString &text) {
                // The number becomes text so that a whole run can be compared with one list, which
                // checks order, count and error number together.
                events << "error " + QByteArray::number(number);
                errorText = text;
            });
    }
    QByteArrayList events;
    // Joined over all arrivals, so a test can compare the full text without depending on how the
    // network cut it up.
    QByteArray received;
    QString errorText;
};

} // namespace

// Qt Test runs the private slots as test functions. A slot ending in _data fills a table first,
// and the slot of the same name without the ending then runs once for each row.
class TlsConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void connectSecure_securedBeforeTheFirstByte();
    void connectSecure_largeTextComesInLargePieces();
    void connectSecure_refusedCertificate_data();
    void connectSecure_refusedCertificate();
    void connectSecure_toAPlainServer_saysItIsNoTlsServer();
    void certificateName_data();
    void certificateName();
    void startTls_securesTheOpenConnection();
    void startTls_insideAHandlerThatRunsAnEventLoop_securedAfterIt();
    void startTls_refusesUnreadPlainBytes();
    void startTls_refusedCertificate();
    void startTls_onAClosedConnection_fails();
    void failure_oneErrorAndClosedBeforeIt_data();
    void failure_oneErrorAndClosedBeforeIt();

private:
    // Filled once in initTestCase and shared by the tests after it; certificateName also has it
    // issue a fresh certificate for each row.
    TestPki m_pki;
};

void TlsConnectionTest::initTestCase()
{
    // When initTestCase fails, Qt Test runs none of the test functions, so a Qt without a working
    // TLS library shows up as one failure here and not as many timeouts.
    QVERIFY(QSslSocket::supportsSsl());
    // create() reports failure as text: an empty string means success, anything else is printed as
    // the reason.
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
}

void TlsConnectionTest::connectSecure_securedBeforeTheFirstByte()
{
    TlsLoopbackServer server(m_pki.server(Server::Good), Mode::Implicit);
    QObject::connect(&server, &TlsLoopbackServer::clientReady, &server,
        [&server] { server.send("+OK secure\r\n"); });
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    EventLog log(connection);
    connection.ConnectSecure(m_pki.address(), server.port());
    // Waiting for the text and not for Secured means both events are in the log when their order
    // is checked below.
    QTRY_COMPARE_WITH_TIMEOUT(log.received, QByteArray("+OK secure\r\n"), handshakeTimeoutMs);
    // value(0) yields an empty array when the list is empty, where an index would assert.
    QCOMPARE(log.events.value(0), QByteArray("secured"));
    QCOMPARE(log.events.count("secured"), 1);
    // SendData hands back an error or nothing, so the negation reads as "was accepted".
    QVERIFY(!connection.SendData("USER ann\r\n"));
    QTRY_COMPARE(server.receivedSecure, QByteArray("USER ann\r\n"));
    // Equal buffers show that the server got no bytes besides those that came over the secure
    // channel.
    QCOMPARE(server.received, server.receivedSecure);
    QCOMPARE(server.peer->sessionProtocol() >= QSsl::TlsV1_2, true);
}

// Qt decrypts a record of 4 KiB at a time; the sessions are handed what has been decrypted of
// a burst together, or a large message costs thousands of events and writes to its file.
void TlsConnectionTest::connectSecure_largeTextComesInLargePieces()
{
    TlsLoopbackServer server(m_pki.server(Server::Good), Mode::Implicit);
    QByteArray text;
    // Each line is 78 characters plus CRLF, 80 bytes, so the loop ends after 26,215 lines with
    // 2,097,200 bytes. The running number makes the lines differ, so a lost or swapped piece shows
    // in the comparison.
    for (int line = 0; text.size() < 2 * 1024 * 1024; ++line)
        text += QByteArray::number(line).rightJustified(78, 'x') + "\r\n";
    QObject::connect(
        &server, &TlsLoopbackServer::clientReady, &server, [&server, &text] { server.send(text); });
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    EventLog log(connection);
    connection.ConnectSecure(m_pki.address(), server.port());
    // Only the sizes are compared while waiting; the two megabytes themselves are compared once,
    // afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(log.received.size(), text.size(), handshakeTimeoutMs);
    QCOMPARE(log.received, text);
    const qsizetype pieces = log.events.count("data");
    // 2,097,200 / 16,384 gives 128 in whole numbers, so at most 128 arrivals are allowed. One
    // arrival for every 4 KiB record would make 513 and fail.
    QVERIFY2(pieces <= text.size() / (16 * 1024), QByteArray::number(pieces).constData());
}

void TlsConnectionTest::connectSecure_refusedCertificate_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<bool>("trustTestCa");
    QTest::addColumn<QString>("why");
    QTest::addColumn<bool>("compare"); // the advice is to compare the fingerprint
    QTest::newRow("other name") << Server::OtherName << true
                                << QStringLiteral("issued for another name") << false;
    QTest::newRow("expired") << Server::Expired << true << QStringLiteral("expired on") << false;
    // The test CA is trusted in this row and the certificate is refused all the same: adding one
    // authority must not let in what another has signed.
    QTest::newRow("untrusted CA") << Server::UntrustedCa << true
                                  << QStringLiteral("not signed by an authority") << true;
    QTest::newRow("self-signed") << Server::SelfSigned << true << QStringLiteral("self-signed")
                                 << true;
    // Without the seam the test CA is one the system does not know.
    QTest::newRow("test CA not trusted")
        << Server::Good << false << QStringLiteral("not signed by an authority") << true;
}

void TlsConnectionTest::connectSecure_refusedCertificate()
{
    QFETCH(Server, server);
    QFETCH(bool, trustTestCa);
    QFETCH(QString, why);
    QFETCH(bool, compare);
    TlsLoopbackServer tlsServer(m_pki.server(server), Mode::Implicit);
    TcpConnection connection;
    if (trustTestCa)
        connection.setExtraCaCertificates({ m_pki.ca().certificate });
    EventLog log(connection);
    connection.ConnectSecure(m_pki.address(), tlsServer.port());
    // Any event ends the wait, so a wrong "secured" fails at once in the comparison below and does
    // not run into the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!log.events.isEmpty(), handshakeTimeoutMs);
    QTest::qWait(200); // nothing more may follow
    QCOMPARE(log.events,
        QByteArrayList { "error " + QByteArray::number(SocketErrorNumber::CertificateRefused) });
    QVERIFY2(log.errorText.contains(why), qPrintable(log.errorText));
    // Checked in both directions: rows with compare set to false require that the advice is
    // absent. The fingerprint is worked out from the very certificate the server was given.
    QCOMPARE(log.errorText.contains("compare this SHA-256 fingerprint with the one it shows: "
                 + sha256Fingerprint(m_pki.server(server).certificate)),
        compare);
    // The refusal has to come before the server's side of the handshake completes, so the server
    // must count no finished handshake and hold no secure bytes.
    QCOMPARE(tlsServer.handshakesDone, 0);
    QCOMPARE(tlsServer.receivedSecure, QByteArray());
    QVERIFY(connection.SendData("USER ann\r\n"));
}

void TlsConnectionTest::connectSecure_toAPlainServer_saysItIsNoTlsServer()
{
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
    // The greeting is written as soon as the client is accepted, without waiting for its hello, as
    // a plain POP3 server does. The client therefore reads text where a TLS record should begin.
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
        QTcpSocket *client = plain.nextPendingConnection();
        client->write("+OK plain POP3 here\r\n");
    });
    TcpConnection connection;
    EventLog log(connection);
    connection.ConnectSecure(m_pki.address(), plain.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(!log.events.isEmpty(), handshakeTimeoutMs);
    QTest::qWait(200);
    QCOMPARE(log.events,
        QByteArrayList { "error " + QByteArray::number(SocketErrorNumber::ServerNotTls) });
    QCOMPARE(log.errorText,
        QStringLiteral("The server at %1:%2 does not begin with TLS: it answered in plain text.")
            .arg(m_pki.address())
            .arg(plain.serverPort()));
    // The greeting must end up in the error only; handing it over as data would let the session
    // take it for a secure reply.
    QCOMPARE(log.received, QByteArray());
}

// The names of RFC 9525 over real handshakes, on both secure forms. The typed names are
// loopback addresses and "localhost", which the machine resolves itself. A refused name ends
// the connection before any byte of the session reaches the server: the USER line written at
// once, before the handshake, never goes out.
void TlsConnectionTest::certificateName_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QStringList>("altNames");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("why"); // empty: accepted

    const QString v4 = QStringLiteral("127.0.0.1");
    const QString localhost = QStringLiteral("localhost");
    // Both places are filled by one arg() call with two values, %1 with the common name and %2
    // with the typed host.
    const QString noSan = QStringLiteral(
        "it names no server (it has no subject alternative names, and its common name %1 does "
        "not count), so it cannot be checked against %2");
    // %1 stands here twice on purpose: a single arg() replaces both, since the name in the
    // certificate and the typed address are the same text.
    const QString addressAsName = QStringLiteral(
        "it was issued for another name (%1), not for %1; it gives the address as a server "
        "name, and an address counts only where a certificate gives it as an address");
    // Three rows for each of the two forms, six in all, because the name check must give the same
    // answer whether TLS starts at once or later.
    for (const Mode mode : { Mode::Implicit, Mode::Plain }) {
        const char *const form = mode == Mode::Implicit ? "implicit TLS" : "STARTTLS";
        QTest::addRow("%s: CN only", form)
            << mode << localhost << QStringList() << localhost << noSan.arg(localhost, localhost);
        QTest::addRow("%s: IP in a DNS SAN", form)
            << mode << v4 << QStringList { "DNS:" + v4 } << v4 << addressAsName.arg(v4);
        QTest::addRow("%s: IPv4 in an iPAddress SAN", form)
            << mode << localhost << QStringList { "IP:" + v4 } << v4 << QString();
    }
    // The common name equals the typed host and is still refused: it does not count beside a
    // subject alternative name either.
    QTest::newRow("CN plus an unrelated SAN")
        << Mode::Implicit << localhost << QStringList { "DNS:" + TestPki::otherDnsName }
        << localhost
        << "it was issued for another name (" + TestPki::otherDnsName + "), not for localhost";
    QTest::newRow("IP in the CN beside a DNS SAN")
        << Mode::Implicit << v4 << QStringList { QStringLiteral("DNS:mail.tandemlark.test") } << v4
        << QStringLiteral("it was issued for another name (mail.tandemlark.test), not for ") + v4;
    // Server names first, then addresses, each in the certificate's own order.
    QTest::newRow("names in the certificate's order")
        << Mode::Implicit << QStringLiteral("order.tandemlark.test")
        << QStringList { QStringLiteral("IP:127.0.0.2"), QStringLiteral("DNS:a.tandemlark.test"),
               QStringLiteral("DNS:b.tandemlark.test"), QStringLiteral("DNS:c.tandemlark.test"),
               QStringLiteral("IP:::2") }
        << localhost
        << QStringLiteral("it was issued for another name (a.tandemlark.test, "
                          "b.tandemlark.test, c.tandemlark.test and 2 more), not for localhost");
    QTest::newRow("IPv6 in an iPAddress SAN")
        << Mode::Implicit << localhost << QStringList { QStringLiteral("IP:::1") }
        << QStringLiteral("::1") << QString();
    // The case differs on both sides, "LocalHost" in the certificate and "LOCALHOST" as typed, so
    // the match has to ignore it.
    QTest::newRow("upper case") << Mode::Implicit << localhost
                                << QStringList { QStringLiteral("DNS:LocalHost") }
                                << QStringLiteral("LOCALHOST") << QString();
}

void TlsConnectionTest::certificateName()
{
    QFETCH(Mode, mode);
    QFETCH(QString, commonName);
    QFETCH(QStringList, altNames);
    QFETCH(QString, host);
    QFETCH(QString, why);

    TestCertificate issued;
    const QString made = m_pki.issue(commonName, altNames, issued);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    // The server box hands an IPv6 address over without its brackets.
    const QString loopback
        = host.contains(u':') ? QStringLiteral("::1") : QStringLiteral("127.0.0.1");
    TlsLoopbackServer server(issued, mode, loopback);
    // A machine without IPv6 loopback cannot run the "::1" row, which says nothing about the
    // connection, so the row is skipped and not failed.
    if (!server.isListening())
        QSKIP(qPrintable("no loopback server on " + loopback + ": " + server.errorString()));
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    EventLog log(connection);
    // Guards the check further down that the server received nothing: without an accepted early
    // write, that check would hold even if early bytes did leak.
    bool writtenEarly = false;
    if (mode == Mode::Implicit) {
        connection.ConnectSecure(host, server.port());
        // Written the moment the connection stands, before the handshake is done: for a host
        // name once its addresses' race is won, for an address once its socket connects.
        const auto writeEarly = [&] { writtenEarly = !connection.SendData("USER ann\r\n"); };
        // ConnectSecure has already created its child objects but no event loop has run since, so
        // the slot is attached before the connected signal can be delivered. Finding a race or
        // else a socket tells the host-name path from the address path, so both must remain
        // children of the connection.
        if (auto *const race = connection.findChild<AddressRace *>()) {
            QObject::connect(race, &AddressRace::connected, race, writeEarly);
        } else {
            auto *const socket = connection.findChild<QSslSocket *>();
            QVERIFY(socket);
            QObject::connect(socket, &QSslSocket::connected, &connection, writeEarly);
        }
    } else {
        connection.Connect(host, server.port());
        QTRY_VERIFY(server.peer && server.peer->state() == QAbstractSocket::ConnectedState);
        QTRY_VERIFY(connection.LocalIP() != QLatin1String("0.0.0.0"));
        // The server is switched first, so the client's hello meets an end that already expects
        // TLS.
        server.upgrade();
        QVERIFY(!connection.StartTls());
        // No wait stands between StartTls and this write, so the line is handed over while the
        // handshake is still pending and has to be held back until the certificate is accepted.
        writtenEarly = !connection.SendData("USER ann\r\n");
    }
    QTRY_VERIFY_WITH_TIMEOUT(!log.events.isEmpty(), handshakeTimeoutMs);
    QVERIFY2(writtenEarly, qPrintable(log.events.join(' ') + log.errorText));
    QTest::qWait(200); // anything still on its way to the server, and any later event

    if (why.isEmpty()) {
        QCOMPARE(log.events, QByteArrayList { "secured" });
        QTRY_COMPARE(server.receivedSecure, QByteArray("USER ann\r\n"));
        return;
    }
    QCOMPARE(log.events,
        QByteArrayList { "error " + QByteArray::number(SocketErrorNumber::CertificateRefused) });
    // A certificate that names a server the user can type (not an address written as a name)
    // was issued for another name; one that names none only its owner can replace.
    const bool namesServers
        = std::any_of(altNames.cbegin(), altNames.cend(), [](const QString &name) {
              return name.startsWith(QLatin1String("IP:"))
                  || (name.startsWith(QLatin1String("DNS:")) && QHostAddress(name.mid(4)).isNull());
          });
    QCOMPARE(log.errorText,
        "The certificate of the server " + host + " was refused: " + why + ".\r\n"
            + (namesServers ? QStringLiteral("Type the name it was issued for in the server box.")
                            : QStringLiteral("Only the server's owner can replace it.")));
    // Covers plain bytes as well as secure ones: the early USER line must not have slipped out
    // unencrypted.
    QCOMPARE(server.received, QByteArray());
    QVERIFY(server.peer);
    // The client has closed by now, but the end still has to cross the loopback and be noticed by
    // the server, hence a wait and not a plain comparison.
    QTRY_COMPARE(server.peer->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(connection.SendData("USER ann\r\n")->number, SocketErrorNumber::NotConnected);
}

void TlsConnectionTest::startTls_securesTheOpenConnection()
{
    TlsLoopbackServer server(m_pki.server(Server::Good), Mode::Plain);
    QObject::connect(&server, &TlsLoopbackServer::clientReady, &server,
        [&server] { server.send("220 plain greeting\r\n"); });
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    EventLog log(connection);
    connection.Connect(m_pki.address(), server.port());
    QTRY_COMPARE(log.received, QByteArray("220 plain greeting\r\n"));
    QVERIFY(!connection.SendData("STARTTLS\r\n"));
    QTRY_COMPARE(server.received, QByteArray("STARTTLS\r\n"));
    server.send("220 go ahead\r\n");
    // Besides checking the reply, this wait makes sure the log has fetched it. StartTls refuses to
    // go on while plain bytes are unread.
    QTRY_COMPARE(log.received, QByteArray("220 plain greeting\r\n220 go ahead\r\n"));
    server.upgrade();
    QVERIFY(!connection.StartTls());
    QTRY_COMPARE_WITH_TIMEOUT(log.events.count("secured"), 1, handshakeTimeoutMs);
    QVERIFY(!connection.SendData("EHLO [127.0.0.1]\r\n"));
    // Only EHLO may be in here: the STARTTLS line was sent in plain text and belongs to
    // server.received alone.
    QTRY_COMPARE(server.receivedSecure, QByteArray("EHLO [127.0.0.1]\r\n"));
    server.send("250 secure\r\n");
    QTRY_VERIFY(log.received.endsWith("250 secure\r\n"));
    QCOMPARE(log.events, (QByteArrayList { "data", "data", "secured", "data" }));
}

// The session starts TLS from its read handler, which may then open a modal box: the
// handshake still completes, and Secured and the first secure bytes come after the handler.
void TlsConnectionTest::startTls_insideAHandlerThatRunsAnEventLoop_securedAfterIt()
{
    TlsLoopbackServer server(m_pki.server(Server::Good), Mode::Plain);
    // The server answers the moment its side of the handshake is done, so the reply can reach the
    // client while the box below is still open, which is the case to be tested.
    QObject::connect(&server, &TlsLoopbackServer::secured, &server,
        [&server] { server.send("250 first secure reply\r\n"); });
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    QByteArrayList events;
    int depth = 0;
    int maxDepth = 0;
    QObject::connect(&connection, &Connection::Secured, this, [&] {
        events << "secured";
        // This handler opens no loop of its own, so it adds one for itself without raising depth.
        // Were Secured delivered inside the box, depth would be 1 and the value recorded 2.
        maxDepth = qMax(maxDepth, depth + 1);
    });
    QObject::connect(&connection, &Connection::DataArrival, this, [&] {
        ++depth;
        maxDepth = qMax(maxDepth, depth);
        const QByteArray bytes = connection.GetData();
        events << "data " + bytes.trimmed();
        // Only the go-ahead starts TLS; the later 250 reply passes through this same handler and
        // must not start it again.
        if (bytes.startsWith("220")) {
            server.upgrade();
            QVERIFY(!connection.StartTls());
            QEventLoop box;
            // The box stays open for 1.5 seconds to give the loopback handshake time to finish
            // inside the nested loop.
            QTimer::singleShot(1500, &box, &QEventLoop::quit);
            box.exec();
            events << "box closed";
        }
        --depth;
    });
    connection.Connect(m_pki.address(), server.port());
    QTRY_VERIFY(server.peer);
    server.send("220 go ahead\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(events.size(), 4, handshakeTimeoutMs);
    QCOMPARE(server.handshakesDone, 1);
    QCOMPARE(events,
        (QByteArrayList {
            "data 220 go ahead", "box closed", "secured", "data 250 first secure reply" }));
    // A depth of 1 means that no handler started while another was still running, box included.
    QCOMPARE(maxDepth, 1);
}

// A server (or someone on the way) puts a forged reply behind the STARTTLS reply; it must
// never pass for a reply of the secure connection.
void TlsConnectionTest::startTls_refusesUnreadPlainBytes()
{
    TlsLoopbackServer server(m_pki.server(Server::Good), Mode::Plain);
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    // A spy counts the signal without calling GetData, which EventLog would do, so the bytes stay
    // unread in the connection.
    QSignalSpy arrivals(&connection, &Connection::DataArrival);
    QSignalSpy secured(&connection, &Connection::Secured);
    connection.Connect(m_pki.address(), server.port());
    QTRY_VERIFY(server.peer);
    // Both replies go out in one write, so the forged one is on its way before the client can
    // start TLS.
    server.send("220 go ahead\r\n250 forged\r\n");
    QTRY_VERIFY(arrivals.size() >= 1); // nothing fetched: the bytes are still unread
    const auto error = connection.StartTls();
    QVERIFY(error);
    QCOMPARE(error->number, SocketErrorNumber::TlsHandshakeFailed);
    // The refusal also discards the unread bytes, so the session cannot fetch the forged reply
    // afterwards.
    QVERIFY(connection.GetData().isEmpty());
    QCOMPARE(connection.SendData("EHLO x\r\n")->number, SocketErrorNumber::NotConnected);
    QTest::qWait(100);
    QCOMPARE(secured.size(), 0);
    QCOMPARE(server.handshakesDone, 0);
}

void TlsConnectionTest::startTls_refusedCertificate()
{
    TlsLoopbackServer server(m_pki.server(Server::OtherName), Mode::Plain);
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    EventLog log(connection);
    connection.Connect(m_pki.address(), server.port());
    QTRY_VERIFY(server.peer && server.peer->state() == QAbstractSocket::ConnectedState);
    // On loopback both ends carry the same address, so LocalIP showing the server's address means
    // that the client's side is connected too.
    QTRY_COMPARE(connection.LocalIP(), m_pki.address());
    server.upgrade();
    QVERIFY(!connection.StartTls());
    QTRY_VERIFY_WITH_TIMEOUT(!log.events.isEmpty(), handshakeTimeoutMs);
    QTest::qWait(200);
    QCOMPARE(log.events,
        QByteArrayList { "error " + QByteArray::number(SocketErrorNumber::CertificateRefused) });
    QVERIFY2(log.errorText.contains(TestPki::otherDnsName), qPrintable(log.errorText));
    QCOMPARE(server.handshakesDone, 0);
}

void TlsConnectionTest::startTls_onAClosedConnection_fails()
{
    TcpConnection connection;
    // The failure comes back as the return value at once; no event loop runs here to deliver an
    // Error event.
    const auto error = connection.StartTls();
    QVERIFY(error);
    QCOMPARE(error->number, SocketErrorNumber::NotConnected);
}

namespace {

// Each kind needs a row in the table and a case in the switch that builds its server. A new
// STARTTLS kind must also be added to the startTls flag, and one whose end cannot be observed to
// the exceptions at the close.
enum class FailingServer {
    ExpiredCertificate, // TLS from the first byte
    PlainText, // a plain server's greeting where TLS was expected
    Tls11Only, // openssl s_server -tls1_1
    HangsUp, // reads the client's hello, then closes
    StartTlsOtherName, // STARTTLS, then a certificate for another name
    StartTlsThenPlainText, // agrees to STARTTLS, then goes on in plain text
};

} // namespace

// Stands outside the unnamed namespace because the macro specialises a Qt template, and ahead of
// the data function, which needs the type to be known.
Q_DECLARE_METATYPE(FailingServer)

void TlsConnectionTest::failure_oneErrorAndClosedBeforeIt_data()
{
    QTest::addColumn<FailingServer>("kind");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<QString>("text"); // %1 the address, %2 the port; else a part of the text
    namespace N = SocketErrorNumber;
    // Without a %1 the text is only searched for, so whatever follows "on" in the real message is
    // left open.
    QTest::newRow("certificate refused")
        << FailingServer::ExpiredCertificate << N::CertificateRefused
        << QStringLiteral("it expired on ");
    QTest::newRow("plain-text server")
        << FailingServer::PlainText << N::ServerNotTls
        << QStringLiteral(
               "The server at %1:%2 does not begin with TLS: it answered in plain text.");
    QTest::newRow("TLS 1.1 only")
        << FailingServer::Tls11Only << N::TlsTooOld
        << QStringLiteral("The server at %1:%2 offers only TLS 1.1 or older, which is no longer "
                          "safe; Tandemlark needs TLS 1.2 or later.");
    QTest::newRow("hangs up in the handshake")
        << FailingServer::HangsUp << N::TlsHandshakeFailed
        << QStringLiteral("The secure connection could not be set up: the server at %1:%2 "
                          "closed the connection during the TLS handshake.");
    QTest::newRow("STARTTLS, certificate for another name")
        << FailingServer::StartTlsOtherName << N::CertificateRefused
        << QStringLiteral("issued for another name");
    QTest::newRow("STARTTLS, then plain text")
        << FailingServer::StartTlsThenPlainText << N::TlsHandshakeFailed
        << QStringLiteral("The server at %1:%2 agreed to STARTTLS but then went on in plain "
                          "text instead of beginning TLS.");
}

// The handler of the failure runs a nested event loop, as a modal box does: the connection is
// closed before it runs (the server sees its end meanwhile), and nothing the socket reports
// after the first failure reaches the session, then or later.
void TlsConnectionTest::failure_oneErrorAndClosedBeforeIt()
{
    QFETCH(FailingServer, kind);
    QFETCH(qint16, number);
    QFETCH(QString, text);
    const bool startTls
        = kind == FailingServer::StartTlsOtherName || kind == FailingServer::StartTlsThenPlainText;

    // The server's side of the connection, where one can be watched.
    QPointer<QAbstractSocket> serverSide;
    // Built only for the kinds that need it, since certificate and mode depend on the kind. It
    // stays null for the others, and the ConnectSecure branch below tests for that.
    std::unique_ptr<TlsLoopbackServer> tlsServer;
    QTcpServer plainServer;
    OldTlsServer oldServer;
    quint16 port = 0;
    switch (kind) {
    case FailingServer::ExpiredCertificate:
    case FailingServer::StartTlsOtherName:
    case FailingServer::StartTlsThenPlainText:
        // Both STARTTLS kinds get the certificate for another name, but the plain-text one never
        // calls upgrade(), so its certificate plays no part.
        tlsServer = std::make_unique<TlsLoopbackServer>(
            m_pki.server(
                kind == FailingServer::ExpiredCertificate ? Server::Expired : Server::OtherName),
            startTls ? Mode::Plain : Mode::Implicit);
        port = tlsServer->port();
        break;
    case FailingServer::PlainText:
    case FailingServer::HangsUp:
        QVERIFY(plainServer.listen(QHostAddress(m_pki.address()), 0));
        QObject::connect(&plainServer, &QTcpServer::newConnection, &plainServer, [&] {
            QTcpSocket *client = plainServer.nextPendingConnection();
            serverSide = client;
            if (kind == FailingServer::PlainText) {
                client->write("220 plain SMTP here\r\n");
                return;
            }
            // Closing only after the hello has arrived puts the end inside the handshake. The
            // input is read first because many systems answer a close over unread data with a
            // reset and not an orderly end.
            QObject::connect(client, &QTcpSocket::readyRead, client, [client] {
                client->readAll();
                client->close();
            });
        });
        port = plainServer.serverPort();
        break;
    case FailingServer::Tls11Only: {
        const QString started
            = oldServer.start(m_pki.server(Server::Good), QStringLiteral("-tls1_1"));
        QVERIFY2(started.isEmpty(), qPrintable(started));
        port = oldServer.port();
        break;
    }
    }

    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    // A list and not a single value, so that a second Error event would show up in the comparison.
    QList<qint16> numbers;
    QString errorText;
    bool serverSawTheEnd = false;
    QObject::connect(
        &connection, &Connection::Error, this, [&](qint16 errorNumber, const QString &description) {
            numbers << errorNumber;
            errorText = description;
            // The in-process servers live in this thread, so this loop lets them run too and gives
            // them a second to notice that the connection was closed.
            QEventLoop box;
            QTimer::singleShot(1000, &box, &QEventLoop::quit);
            box.exec();
            // Sampled while the handler is still running: a connection closed only after the
            // handler returned would leave this false.
            serverSawTheEnd
                = serverSide && serverSide->state() == QAbstractSocket::UnconnectedState;
        });
    if (startTls) {
        connection.Connect(m_pki.address(), port);
        QTRY_VERIFY(tlsServer->peer && tlsServer->peer->state() == QAbstractSocket::ConnectedState);
        serverSide = tlsServer->peer.data();
        if (kind == FailingServer::StartTlsOtherName)
            tlsServer->upgrade();
        QVERIFY(!connection.StartTls());
        // Sent after StartTls has returned, so the text arrives where the server's TLS answer is
        // expected. Sent earlier it could count as unread plain input, which StartTls refuses by
        // itself.
        if (kind == FailingServer::StartTlsThenPlainText)
            tlsServer->send("250 still plain\r\n");
    } else {
        connection.ConnectSecure(m_pki.address(), port);
        // The plain servers set serverSide in their own newConnection handler, and the old TLS
        // server leaves it null.
        if (tlsServer) {
            QTRY_VERIFY(tlsServer->peer);
            serverSide = tlsServer->peer.data();
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(!numbers.isEmpty(), handshakeTimeoutMs);
    QTRY_VERIFY(errorText.size() > 0);
    QTest::qWait(1500); // the box has closed; nothing may follow
    QCOMPARE(numbers, QList<qint16> { number });
    // A text with %1 is a whole message and must match exactly once address and port are filled
    // in; any other is looked for inside the message.
    if (text.contains(QLatin1String("%1")))
        QCOMPARE(errorText, text.arg(m_pki.address()).arg(port));
    else
        QVERIFY2(errorText.contains(text), qPrintable(errorText));
    // A server that hangs up has ended the connection itself; openssl's cannot be watched.
    if (kind != FailingServer::HangsUp && kind != FailingServer::Tls11Only)
        QVERIFY2(serverSawTheEnd, "the connection stayed open while its failure was shown");
    // The connection must count as closed for the session as well, whichever way it failed.
    QCOMPARE(connection.SendData("QUIT\r\n")->number, SocketErrorNumber::NotConnected);
}

// The guiless main creates a QCoreApplication, so the tests need no display. The moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TlsConnectionTest)
#include "tst_tlsconnection.moc"
