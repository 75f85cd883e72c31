// SPDX-License-Identifier: GPL-3.0-or-later
// The program's TLS settings on real sockets: a QSslSocket with tlsConfiguration() and the
// test CA against TLS servers on loopback (Qt's own, openssl s_server, Dovecot), before the
// sessions use them.
#include "net/CertificateCheck.h"
#include "support/Dovecot.h"
#include "support/OldTlsServer.h"
#include "support/TestPki.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>

#include <optional>

using namespace tandemlark;
using namespace tandemlark::test;
using Server = TestPki::Server;

// Registers the enum with Qt's meta-type system, so that a test table can hold it as a column
// type. The macro specializes a Qt template, so it stands at global scope with the full name of
// the type, outside the unnamed namespace below.
Q_DECLARE_METATYPE(tandemlark::test::TestPki::Server)

namespace {

// An upper limit, not a delay: the QTRY macros poll their condition and go on as soon as it holds.
// command() uses the same limit for one reply line.
constexpr int handshakeTimeoutMs = 10'000;

// A client socket as a secure session would set it up, and what it went through.
class TlsClient {
public:
    // The handlers are connected before a test can start the connection, so the event list is
    // complete from the first signal and its order can be compared. They capture this, so the
    // object must stay where it was made, and copying is deleted.
    explicit TlsClient(const QSslConfiguration &configuration)
    {
        socket.setSslConfiguration(configuration);
        // The handler only records. It does not call ignoreSslErrors(), so the socket gives up the
        // handshake once it returns. The certificate is taken during the signal, the moment at
        // which a refusal has to be worded.
        QObject::connect(&socket, &QSslSocket::sslErrors, [this](const QList<QSslError> &list) {
            events.append(QStringLiteral("sslErrors"));
            errors = list;
            peerAtErrors = socket.peerCertificate();
        });
        QObject::connect(&socket, &QSslSocket::encrypted,
            [this] { events.append(QStringLiteral("encrypted")); });
        QObject::connect(
            &socket, &QAbstractSocket::errorOccurred, [this](QAbstractSocket::SocketError error) {
                events.append(QStringLiteral("errorOccurred"));
                // The first failure is the one kept. If SslHandshakeFailedError were followed by
                // RemoteHostClosedError, the list would show two errorOccurred entries while
                // socketError stayed SslHandshakeFailedError.
                if (!socketError)
                    socketError = error;
            });
    }
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // True on either outcome, so a wait on it ends at once when the handshake is refused instead
    // of running into the timeout. It does not tell which outcome came, so the tests check
    // isEncrypted() afterwards.
    bool done() const { return socket.isEncrypted() || socketError.has_value(); }

    QSslSocket socket;
    QStringList events;
    QList<QSslError> errors;
    QSslCertificate peerAtErrors;
    std::optional<QAbstractSocket::SocketError> socketError;
};

// A TLS server on a free loopback port that greets each client once its handshake is done.
class TlsServer {
public:
    explicit TlsServer(const TestCertificate &certificate)
    {
        m_server.setSslConfiguration(serverConfiguration(certificate));
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, [this] {
            // QSslServer queues a socket here once its handshake is complete, so a client that
            // refuses the certificate is not counted and gets no greeting. The loop empties the
            // queue, since several clients may be waiting by the time the handler runs.
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                ++handshakesDone;
                // Bytes from all clients of this server go into one buffer without a mark of their
                // origin, so a test that compares it should connect a single client.
                QObject::connect(client, &QTcpSocket::readyRead,
                    [this, client] { received += client->readAll(); });
                client->write("+OK secure hello\r\n");
            }
        });
        // Port 0 lets the system pick a free port, so port() has a usable value only after
        // listen() has succeeded.
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
    }
    quint16 port() const { return m_server.serverPort(); }

    int handshakesDone = 0;
    QByteArray received;

private:
    QSslServer m_server;
};

// A plain server whose one client can be moved to TLS later, as an SMTP server does after
// its reply to STARTTLS.
class UpgradingServer : public QTcpServer {
public:
    // The configuration is stored before listen() is called, so incomingConnection() finds it
    // ready for the first client.
    explicit UpgradingServer(const TestCertificate &certificate)
        : m_configuration(serverConfiguration(certificate))
    {
        QVERIFY(listen(QHostAddress::LocalHost, 0));
    }
    // Null until a client has been accepted, and null again if that socket is deleted. The tests
    // wait on it to learn that the server's side exists.
    QPointer<QSslSocket> peer;

protected:
    // Replaces the plain QTcpSocket of the base class with a QSslSocket, which passes bytes
    // unencrypted until startServerEncryption() is called on it. The socket is not queued with
    // addPendingConnection(), so it is reached through peer and not through
    // nextPendingConnection(). A second client would take the place of the first in peer.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this); // owned by the server
        socket->setSslConfiguration(m_configuration);
        if (socket->setSocketDescriptor(descriptor))
            peer = socket;
    }

private:
    QSslConfiguration m_configuration;
};

// Sends a command and waits for one complete reply line; empty on a timeout.
QByteArray command(QAbstractSocket &socket, const QByteArray &line)
{
    // An empty line sends nothing and only waits, which is how the tests read a server's greeting.
    if (!line.isEmpty())
        socket.write(line + "\r\n");
    QElapsedTimer waited;
    waited.start();
    // Waits in slices of 500 ms. A slice without data is no failure while the socket is still
    // connected, but a closed connection ends the wait early. If a line is already buffered, the
    // loop does not run at all.
    while (!socket.canReadLine() && waited.elapsed() < handshakeTimeoutMs) {
        if (!socket.waitForReadyRead(500) && socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    // An unfinished line stays in the socket and gives an empty result. Further lines stay for the
    // next call, so calls and replies must match one to one.
    return socket.canReadLine() ? socket.readLine() : QByteArray();
}

} // namespace

// The functions share nothing but m_pki, which initTestCase() fills. Each builds its own servers
// and clients, so one test leaves no connection behind for the next.
class TlsBasicsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void goodCertificate_verifies_data();
    void goodCertificate_verifies();
    void badCertificate_isRefusedBeforeAnyByteWithItsWords_data();
    void badCertificate_isRefusedBeforeAnyByteWithItsWords();
    void testCa_isTrustedThroughTheSeamOnly();
    void oldProtocols_areRefused_data();
    void oldProtocols_areRefused();
    void bytesBehindTheStartTlsReply_areSeenBeforeTheHandshake();
    void bytesDuringTheHandshake_failIt();
    void dovecot_requiresTls_andLogsInOverPop3s();

private:
    TestPki m_pki;
};

// A failure here keeps Qt Test from running the test functions, which all need the certificates.
void TlsBasicsTest::initTestCase()
{
    QVERIFY2(QSslSocket::supportsSsl(),
        qPrintable(QStringLiteral("Qt has no TLS backend here (%1)")
                       .arg(QSslSocket::availableBackends().join(u' '))));
    // The old-protocol test passes an OpenSSL cipher string to the backend, so another backend
    // would not give the results expected here.
    QCOMPARE(QSslSocket::activeBackend(), QStringLiteral("openssl"));
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
}

void TlsBasicsTest::goodCertificate_verifies_data()
{
    QTest::addColumn<QString>("verifyName");
    QTest::newRow("by address") << m_pki.address();
    QTest::newRow("by name") << m_pki.dnsName();
}

void TlsBasicsTest::goodCertificate_verifies()
{
    QFETCH(QString, verifyName);
    TlsServer server(m_pki.server(Server::Good));
    TlsClient client(tlsConfiguration({ m_pki.ca().certificate }));
    // The socket dials the address in both rows. The third argument is the name that the
    // certificate is checked against, so the row with a DNS name needs no name lookup.
    client.socket.connectToHostEncrypted(m_pki.address(), server.port(), verifyName);
    // The server lives in the same thread as the client, so the wait has to run the event loop for
    // both, as the QTRY macros do. A blocking wait on the client would leave the server idle.
    QTRY_VERIFY_WITH_TIMEOUT(client.done(), handshakeTimeoutMs);
    QVERIFY2(client.socket.isEncrypted(), qPrintable(client.socket.errorString()));
    // Comparing the whole list also shows that no sslErrors came before the success.
    QCOMPARE(client.events, QStringList { QStringLiteral("encrypted") });
    const QSsl::SslProtocol protocol = client.socket.sessionProtocol();
    QVERIFY(protocol == QSsl::TlsV1_2 || protocol == QSsl::TlsV1_3);
    QCOMPARE(client.socket.peerCertificate(), m_pki.server(Server::Good).certificate);

    QTRY_VERIFY(client.socket.canReadLine());
    QCOMPARE(client.socket.readLine(), QByteArray("+OK secure hello\r\n"));
    client.socket.write("QUIT\r\n");
    QTRY_COMPARE(server.received, QByteArray("QUIT\r\n"));
}

void TlsBasicsTest::badCertificate_isRefusedBeforeAnyByteWithItsWords_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("advice"); // %1: the fingerprint

    const QString compare
        = QStringLiteral("If the server is your own, compare this SHA-256 fingerprint with the "
                         "one it shows: %1. Then trust it as \"man tandemlark\" says under "
                         "CERTIFICATES.");
    const QString expired = m_pki.server(Server::Expired)
                                .certificate.expiryDate()
                                .toUTC()
                                .date()
                                .toString(Qt::ISODate);
    const QString begins = m_pki.server(Server::NotYetValid)
                               .certificate.effectiveDate()
                               .toUTC()
                               .date()
                               .toString(Qt::ISODate);
    QTest::newRow("other name") << Server::OtherName
                                << QStringLiteral("it was issued for another name "
                                                  "(other.tandemlark.test), not for 127.0.0.1")
                                << QStringLiteral(
                                       "Type the name it was issued for in the server box.");
    QTest::newRow("expired") << Server::Expired << "it expired on " + expired
                             << QStringLiteral("Unless this computer's date is wrong, only the "
                                               "server's owner can renew it.");
    QTest::newRow("not yet valid") << Server::NotYetValid << "it is not valid before " + begins
                                   << QStringLiteral("Check this computer's date and time.");
    QTest::newRow("untrusted CA") << Server::UntrustedCa
                                  << QStringLiteral(
                                         "it is not signed by an authority this computer trusts")
                                  << compare;
    QTest::newRow("self-signed") << Server::SelfSigned
                                 << QStringLiteral(
                                        "it is self-signed, and this computer does not trust it")
                                 << compare;
}

void TlsBasicsTest::badCertificate_isRefusedBeforeAnyByteWithItsWords()
{
    QFETCH(Server, server);
    QFETCH(QString, why);
    QFETCH(QString, advice);
    const TestCertificate &certificate = m_pki.server(server);
    TlsServer tlsServer(certificate);
    TlsClient client(tlsConfiguration({ m_pki.ca().certificate }));
    const QString host = m_pki.address();
    client.socket.connectToHostEncrypted(host, tlsServer.port());
    // What a session would send at once; it must never reach the server.
    client.socket.write("USER tester\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(client.done(), handshakeTimeoutMs);

    QVERIFY(!client.socket.isEncrypted());
    QCOMPARE(client.socketError, QAbstractSocket::SslHandshakeFailedError);
    // The certificate's errors come first, so the connection can word its Error event.
    QCOMPARE(client.events.value(0), QStringLiteral("sslErrors"));
    QVERIFY(!client.events.contains(QStringLiteral("encrypted")));
    QCOMPARE(client.peerAtErrors, certificate.certificate);
    QCOMPARE(certificateRefusal(client.errors, client.peerAtErrors, host),
        QStringLiteral("The certificate of the server %1 was refused: %2.\r\n").arg(host, why)
            + QString(advice).replace(
                QLatin1String("%1"), sha256Fingerprint(certificate.certificate)));

    QTest::qWait(100); // anything still on its way to the server
    QCOMPARE(tlsServer.handshakesDone, 0);
    QCOMPARE(tlsServer.received, QByteArray());
}

void TlsBasicsTest::testCa_isTrustedThroughTheSeamOnly()
{
    TlsServer server(m_pki.server(Server::Good));
    {
        TlsClient client(tlsConfiguration());
        client.socket.connectToHostEncrypted(m_pki.address(), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(client.done(), handshakeTimeoutMs);
        QVERIFY(!client.socket.isEncrypted());
        // The list must hold this one fault, however many separate errors the socket reported for
        // the missing issuer.
        QCOMPARE(certificateFaults(client.errors), QList { CertificateFault::UntrustedIssuer });
    }
    {
        // The second CA, trusted through the same seam, makes its certificate good.
        TlsServer untrusted(m_pki.server(Server::UntrustedCa));
        TlsClient client(tlsConfiguration({ m_pki.untrustedCa().certificate }));
        client.socket.connectToHostEncrypted(m_pki.address(), untrusted.port());
        QTRY_VERIFY_WITH_TIMEOUT(client.done(), handshakeTimeoutMs);
        QVERIFY2(client.socket.isEncrypted(), qPrintable(client.socket.errorString()));
    }
}

void TlsBasicsTest::oldProtocols_areRefused_data()
{
    QTest::addColumn<QString>("versionOption");
    QTest::newRow("TLS 1.0") << QStringLiteral("-tls1");
    QTest::newRow("TLS 1.1") << QStringLiteral("-tls1_1");
}

void TlsBasicsTest::oldProtocols_areRefused()
{
    QFETCH(QString, versionOption);
    OldTlsServer server;
    const QString started = server.start(m_pki.server(Server::Good), versionOption);
    QVERIFY2(started.isEmpty(), qPrintable(started));

    // OpenSSL 3 allows the old versions only at security level 0, for the client too; with
    // that lowered on both sides, only the protocol setting stands between them.
    const QSslConfiguration ours = tlsConfiguration({ m_pki.ca().certificate });
    QSslConfiguration oursAtLevelZero = ours;
    oursAtLevelZero.setBackendConfigurationOption("CipherString", "DEFAULT@SECLEVEL=0");
    {
        // The control connection: the same server and security level, with the protocol limit
        // lifted. It must succeed, or the refusals below would prove nothing about that limit, so
        // the row is skipped when it fails.
        QSslConfiguration anyProtocol = oursAtLevelZero;
        anyProtocol.setProtocol(QSsl::AnyProtocol);
        TlsClient control(anyProtocol);
        control.socket.connectToHostEncrypted(m_pki.address(), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(control.done(), handshakeTimeoutMs);
        if (!control.socket.isEncrypted())
            QSKIP(qPrintable(QStringLiteral("this OpenSSL cannot speak %1 at all (%2)")
                                 .arg(QString::fromLatin1(QTest::currentDataTag()),
                                     control.socket.errorString())));
    }
    // The program's own settings are tried as they are and then at level 0. The second refusal is
    // the telling one, since the control has just connected with everything but the protocol
    // setting equal.
    for (const QSslConfiguration &configuration : { ours, oursAtLevelZero }) {
        TlsClient client(configuration);
        client.socket.connectToHostEncrypted(m_pki.address(), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(client.done(), handshakeTimeoutMs);
        QVERIFY(!client.socket.isEncrypted());
        QCOMPARE(client.socketError, QAbstractSocket::SslHandshakeFailedError);
        // No certificate is at fault: the connection words this failure differently.
        QVERIFY(client.errors.isEmpty());
    }
}

// The server puts a forged reply right behind its STARTTLS reply, in the same segment. A
// client that reads one line still has it waiting, and bytesAvailable() says so; Qt would
// hand it out after the handshake as if it had come encrypted.
void TlsBasicsTest::bytesBehindTheStartTlsReply_areSeenBeforeTheHandshake()
{
    UpgradingServer server(m_pki.server(Server::Good));
    TlsClient client(tlsConfiguration({ m_pki.ca().certificate }));
    client.socket.connectToHost(m_pki.address(), server.serverPort());
    // Either side may learn of the connection first, so both are awaited before the server writes
    // through peer.
    QTRY_VERIFY(server.peer && client.socket.state() == QAbstractSocket::ConnectedState);
    const QByteArray reply = "220 2.0.0 Ready to start TLS\r\n";
    const QByteArray forged = "250 forged\r\n";
    server.peer->write(reply + forged);
    QTRY_COMPARE(client.socket.bytesAvailable(), qint64(reply.size() + forged.size()));
    QCOMPARE(client.socket.readLine(), reply);
    QCOMPARE(client.socket.bytesAvailable(), qint64(forged.size()));

    server.peer->startServerEncryption();
    client.socket.startClientEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(client.done(), handshakeTimeoutMs);
    QVERIFY(client.socket.isEncrypted());
    // The connection counts as encrypted, yet these 12 bytes came in plain text. A caller
    // therefore has to look at bytesAvailable() before startClientEncryption(), because afterwards
    // nothing sets them apart.
    QCOMPARE(client.socket.readAll(), forged);
}

// Bytes that arrive once the client has started its handshake are read as TLS records and
// end it.
void TlsBasicsTest::bytesDuringTheHandshake_failIt()
{
    UpgradingServer server(m_pki.server(Server::Good));
    TlsClient client(tlsConfiguration({ m_pki.ca().certificate }));
    client.socket.connectToHost(m_pki.address(), server.serverPort());
    QTRY_VERIFY(server.peer && client.socket.state() == QAbstractSocket::ConnectedState);
    // Connected before the client starts its handshake, so the hello cannot be missed. The
    // server's socket is never switched to TLS and therefore hands the hello out as ordinary data.
    QObject::connect(server.peer, &QIODevice::readyRead, server.peer, [&server] {
        server.peer->readAll(); // the client's hello, answered in plain text
        server.peer->write("250 forged\r\n");
    });
    client.socket.startClientEncryption();
    QTRY_VERIFY_WITH_TIMEOUT(client.done(), handshakeTimeoutMs);
    QVERIFY(!client.socket.isEncrypted());
    QCOMPARE(client.socketError, QAbstractSocket::SslHandshakeFailedError);
    // The handshake ended before a certificate arrived, so there is nothing for sslErrors to
    // report.
    QVERIFY(client.errors.isEmpty());
}

void TlsBasicsTest::dovecot_requiresTls_andLogsInOverPop3s()
{
    if (!QFile::exists(QStringLiteral("/usr/sbin/dovecot")))
        QFAIL("Dovecot is not installed (scripts/install-deps test)");
    // The Dovecot of the secure download tests: `ssl = required` and otherwise Debian's
    // defaults for logging in (disable_plaintext_auth = yes), a plain listener and a pop3s one.
    Dovecot dovecot;
    const TestCertificate &good = m_pki.server(Server::Good);
    dovecot.requireTls(good.certificatePath, good.keyPath);
    const QString started = dovecot.start();
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(dovecot.deliver({ "Subject: one\n\nHello.\n" }));
    const QByteArray user = Dovecot::user.toUtf8();
    const QByteArray password = Dovecot::password.toUtf8();

    {
        // In plain text the login is refused, as a user of today's Dovecot finds. A
        // client on the server's own address counts as secure to Dovecot, so this one comes
        // from another loopback address.
        QTcpSocket plain;
        QVERIFY(plain.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        plain.connectToHost(QHostAddress::LocalHost, dovecot.port());
        QVERIFY(plain.waitForConnected(5000));
        QVERIFY(command(plain, {}).startsWith("+OK"));
        const QByteArray refusal = command(plain, "USER " + user);
        QVERIFY2(refusal.startsWith("-ERR [AUTH] Plaintext authentication disallowed"),
            refusal.constData());
    }

    // From the same other address, so that only TLS makes the login acceptable.
    QSslSocket secure;
    QVERIFY(secure.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    secure.setSslConfiguration(tlsConfiguration({ m_pki.ca().certificate }));
    secure.connectToHostEncrypted(m_pki.address(), dovecot.securePort());
    QVERIFY2(secure.waitForEncrypted(handshakeTimeoutMs), qPrintable(secure.errorString()));
    QVERIFY(secure.sslHandshakeErrors().isEmpty());
    QCOMPARE(secure.peerCertificate(), m_pki.server(Server::Good).certificate);
    QCOMPARE(command(secure, {}), QByteArray("+OK Dovecot (Debian) ready.\r\n"));
    QCOMPARE(command(secure, "USER " + user), QByteArray("+OK\r\n"));
    QCOMPARE(command(secure, "PASS " + password), QByteArray("+OK Logged in.\r\n"));
    QVERIFY(command(secure, "STAT").startsWith("+OK 1 "));
    QVERIFY(command(secure, "QUIT").startsWith("+OK"));
    const QRegularExpression login(
        QStringLiteral("Login: user=<tester>, method=PLAIN, rip=127\\.0\\.0\\.2, .*\\bTLS\\b"));
    QVERIFY2(login.match(dovecot.log()).hasMatch(), qPrintable(dovecot.log()));
}

// Runs the tests under a QCoreApplication, which gives sockets and timers an event loop without a
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TlsBasicsTest)
#include "tst_tlsbasics.moc"
