// SPDX-License-Identifier: GPL-3.0-or-later
// Every way a secure session fails before it gets anywhere, through the real window and real
// sockets: each gives exactly one box, whose words are asserted, and a refused connection is
// closed while that box is open. The boxes stay open a while, as a modal box does, so that
// whatever the socket reports meanwhile would show as a second box.
#include "net/CertificateCheck.h"
#include "support/OldTlsServer.h"
#include "support/ScriptedServers.h"
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "support/TlsServers.h"
#include "window/Form1.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace tandemlark;
using namespace tandemlark::test;
using Server = TestPki::Server;
using Mode = TlsLoopbackServer::Mode;

namespace {

// Names the situations that oneBoxPerFailure goes through. A value does its work in two places
// that must agree: its row in oneBoxPerFailure_data holds the expected text, and its case in the
// switch of oneBoxPerFailure starts the server that provokes it. A value without a case leaves the
// port at 0, and the test then stops at its check of the port.
enum class Path {
    SmtpsToTls11,
    Pop3sToTls11,
    SmtpsToPlainSmtp,
    Pop3sToPlainPop3,
    SmtpsUntrustedCertificate,
    Pop3sUntrustedCertificate,
    SubmissionExpiredCertificate,
    Pop3sOtherNameCertificate,
    SmtpsOtherNameCertificate,
    SmtpsRefusedLogin,
    SubmissionWithoutStartTls,
    SmtpsHangUpInHandshake,
    Pop3sHangUpInHandshake,
    SubmissionHangUpAfterStartTls,
    SubmissionPlainTextAfterStartTls,
    SmtpToClosedPort,
    Pop3sToClosedPort,
    SubmissionToClosedPort,
};

// How long a modal box stays open before it is closed, and the unit of the other waits: the
// server's side of the connection is looked at after half of it, 350 ms, and a second box is given
// three times as long, 2100 ms, to turn up.
constexpr int boxOpenMs = 700;
const QString nothingSent
    = QStringLiteral("\r\nNothing was sent: the session ended before the login.");

// A plain SMTP server that offers STARTTLS, agrees to it, and then either hangs up or goes on
// in plain text: it never begins TLS.
class StartTlsLiar : public QTcpServer {
public:
    // The flag decides what follows the 220 to STARTTLS: true closes the connection, false sends
    // one more plain line and leaves the closing to the client.
    explicit StartTlsLiar(bool hangUp)
        : m_hangUp(hangUp)
    {
        // Port 0 lets the system pick a free one, so tests can run side by side. Should listening
        // fail, serverPort() stays 0, which oneBoxPerFailure checks before it opens a window.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *const client = nextPendingConnection();
            peer = client;
            client->write("220 liar.test ESMTP\r\n");
            // The client is also the context object, so the handler goes when the socket does. The
            // bytes of a TLS hello sent after STARTTLS match neither prefix below: they are read
            // and dropped without an answer.
            connect(client, &QTcpSocket::readyRead, client, [this, client] {
                const QByteArray line = client->readAll();
                if (line.startsWith("EHLO")) {
                    client->write("250-liar.test\r\n250 STARTTLS\r\n");
                } else if (line.startsWith("STARTTLS")) {
                    client->write("220 go ahead\r\n");
                    if (m_hangUp) {
                        // disconnectFromHost() writes out what is still buffered before it closes,
                        // so the 220 reaches the client first and the hang-up falls after the
                        // agreement to STARTTLS, not before it.
                        client->disconnectFromHost();
                        return;
                    }
                    // The delay keeps this line apart from the 220, so that it arrives where the
                    // client expects TLS instead of in the same read as the agreement. With the
                    // client as context, the timer does nothing if the socket is destroyed within
                    // the 200 ms.
                    QTimer::singleShot(200, client, [client] { client->write("250 plain\r\n"); });
                }
            });
        });
    }
    // The server's end of the latest connection, for the test to watch. A QPointer turns null when
    // the socket is deleted, which the test counts as closed.
    QPointer<QTcpSocket> peer;

private:
    bool m_hangUp;
};

// Accepts, reads the client's hello and hangs up: TLS it does not speak.
class HangUpServer : public QTcpServer {
public:
    // Waits for the first bytes before it closes, so the client has connected and begun its
    // handshake by then. That sets this failure apart from a refused connection, which
    // closedPort() provides.
    HangUpServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *const client = nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, client, [client] {
                // Emptying the buffer comes before the close for a reason: closing a TCP socket
                // with unread bytes can send a reset instead of an orderly end, and the client may
                // then report another error than the hang-up the rows expect.
                client->readAll();
                client->close();
            });
        });
    }
};

// An SMTP server that refuses the client's HELO or EHLO, as Exim with helo_verify_hosts or
// Postfix with smtpd_helo_restrictions (and no delayed reject) do, and then refuses MAIL as
// they do. It keeps every line it was sent.
class HelloRefuser : public QTcpServer {
public:
    // hangUp: closes the connection right behind the refusal, as a server saying 421 does.
    HelloRefuser(QByteArray refusal, bool hangUp)
        : m_refusal(std::move(refusal))
        , m_hangUp(hangUp)
    {
        // A free port chosen by the system; the test asks isListening() before it uses the server.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *const client = nextPendingConnection();
            client->write("220 mail.test ESMTP\r\n");
            connect(client, &QTcpSocket::readyRead, client, [this, client] {
                // One arrival can hold several lines or half of one. The loop takes the complete
                // lines and leaves a partial one in the buffer until more of it comes, so that
                // lines holds whole commands.
                while (client->canReadLine()) {
                    const QByteArray line = client->readLine();
                    // Recorded before the reply is chosen, so a command that gets refused is kept
                    // too. Trimming drops the line end, which is why the test compares with "QUIT"
                    // and not "QUIT\r\n".
                    lines.push_back(line.trimmed());
                    if (line.startsWith("HELO") || line.startsWith("EHLO")) {
                        client->write(m_refusal);
                        if (m_hangUp) {
                            // Pending bytes go out before the close, so the client gets the
                            // refusal and then the end of the connection, close behind each other.
                            client->disconnectFromHost();
                            return;
                        }
                    } else if (line.startsWith("QUIT")) {
                        client->write("221 mail.test closing connection\r\n");
                        client->disconnectFromHost();
                    } else {
                        // A MAIL sent in spite of the refusal ends up here. The 503 keeps the
                        // session going, and the line stays in lines, where the comparison with
                        // the expected commands shows it.
                        client->write("503 5.5.1 HELO or EHLO required\r\n");
                    }
                }
            });
        });
    }
    // The commands in the order they came, compared as a whole list, so an extra, missing or
    // misplaced command fails the test.
    QByteArrayList lines;

private:
    QByteArray m_refusal;
    bool m_hangUp;
};

// Finds a port without a listener: the system assigns a free one to a short-lived server, and once
// that server is destroyed on return, a connection to the number is refused.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when probe goes
}

} // namespace

// Lets a Path travel in a QVariant, which is how QtTest keeps the values of a data column until
// QFETCH takes them out. The macro specialises a template of Qt and so has to stand outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Path)

class FailureBoxesTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls the private slots by itself: initTestCase once before the others, and a slot
    // ending in _data ahead of the test it is named after, to fill its rows. window() is kept out
    // of the slots so that it is not run as a test.
    void initTestCase();
    void oneBoxPerFailure_data();
    void oneBoxPerFailure();
    void silentTlsPort_timeoutNamesTheSecureForm_data();
    void silentTlsPort_timeoutNamesTheSecureForm();
    void refusedHello_quitAndOneBoxNamingTheFiles_data();
    void refusedHello_quitAndOneBoxNamingTheFiles();

private:
    std::unique_ptr<TestWindow> window();

    // The certificates and the outbox are made once in initTestCase and shared by the tests; the
    // window and the server are new for each row.
    TestPki m_pki;
    QTemporaryDir m_outbox;
};

// A failure here makes QtTest skip the test functions, which could not run without the
// certificates. create() hands back an error text, empty when it succeeded, and that text becomes
// the failure message.
void FailureBoxesTest::initTestCase()
{
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QFile file(m_outbox.filePath(QStringLiteral("1.eml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // One small message with a sender, a recipient and the blank line that ends the header, so
    // that Send Mail has something to send.
    file.write("From: a@example.com\r\nTo: b@example.org\r\n\r\nHello\r\n");
}

// Gives each test a fresh window that trusts the test authority, has an outbox and a login, and
// keeps its boxes open for boxOpenMs. The servers are left to the caller, which must call
// setServers before it clicks.
std::unique_ptr<TestWindow> FailureBoxesTest::window()
{
    auto window = std::make_unique<TestWindow>(quint16(0), quint16(0));
    // With the test authority trusted, a row that uses the Good certificate gets past the
    // certificate check and fails at the point it is about, such as the refused login.
    window->trustCa(m_pki.ca().certificate);
    // QVERIFY leaves its function with a bare return, which does not compile where a value is
    // returned. The lambda takes that return: a failure is recorded, and window() still goes on
    // and returns the window.
    [&] { QVERIFY(window->chooseOutbox(m_outbox.path())); }();
    window->control<QLineEdit>("txtUserName")->setText(QStringLiteral("user"));
    window->control<QLineEdit>("txtPassword")->setText(QStringLiteral("secret"));
    window->modalBoxes.openMs = boxOpenMs;
    return window;
}

// The texts keep their placeholders, because this runs before any server has a port.
// oneBoxPerFailure fills them in once the server of the row is up.
void FailureBoxesTest::oneBoxPerFailure_data()
{
    QTest::addColumn<Path>("path");
    // The whole text, with %1 for the port and %2 for the job and the server as the box names
    // them; or, for a certificate, a part of why.
    QTest::addColumn<QString>("text");
    const QString tooOld = QStringLiteral("Winsock Error: #10204\r\n%2: The server at 127.0.0.1:%1 "
                                          "offers only TLS 1.1 or older, which "
                                          "is no longer safe; Tandemlark needs TLS 1.2 or later.");
    const QString notTls = QStringLiteral("Winsock Error: #10203\r\n%2: The server at 127.0.0.1:%1 "
                                          "does not begin with TLS: it answered in plain text.");
    const QString hangUp
        = QStringLiteral("Winsock Error: #10201\r\n%2: The secure connection could not be set up: "
                         "the server at 127.0.0.1:%1 closed the connection during the TLS "
                         "handshake.");
    const QString refused
        = QStringLiteral("Winsock Error: #10061\r\n%2: Connection refused: no server is listening "
                         "there.");
    QTest::newRow("smtps:// to a TLS 1.1 server") << Path::SmtpsToTls11 << tooOld + nothingSent;
    QTest::newRow("pop3s:// to a TLS 1.1 server") << Path::Pop3sToTls11 << tooOld;
    QTest::newRow("smtps:// to a plain SMTP port") << Path::SmtpsToPlainSmtp
                                                   << notTls + nothingSent
            + QStringLiteral("\r\nThat port may want submission://127.0.0.1:%1, which begins in "
                             "plain text and then requires STARTTLS, or smtp://127.0.0.1:%1, "
                             "which sends in plain text without a login; smtps:// needs a port "
                             "that begins with TLS, usually 465.");
    QTest::newRow("pop3s:// to a plain POP3 port") << Path::Pop3sToPlainPop3
                                                   << notTls
            + QStringLiteral("\r\nThat port may want pop3://127.0.0.1:%1, which sends the "
                             "password in plain text; pop3s:// needs a port that begins with "
                             "TLS, usually 995.");
    // A refused certificate: why, then what to do about it, fitted to why; "Nothing was
    // sent" only where Send Mail had mail to send. %3 is the certificate's fingerprint, %4
    // the day it expired.
    const QString certificate = QStringLiteral(
        "Winsock Error: #10202\r\n%2: The certificate of the server 127.0.0.1 was refused: ");
    // Belongs to the untrusted certificates alone. For an expired certificate or one for another
    // name, comparing the fingerprint would not help, so those rows end in other advice.
    const QString compare
        = QStringLiteral("\r\nIf the server is your own, compare this SHA-256 fingerprint with "
                         "the one it shows: %3. Then trust it as \"man tandemlark\" says under "
                         "CERTIFICATES.");
    const QString otherName = QStringLiteral(
        "it was issued for another name (other.tandemlark.test), not for 127.0.0.1.");
    const QString typeTheName
        = QStringLiteral("\r\nType the name it was issued for in the server box.");
    QTest::newRow("smtps://, untrusted certificate") << Path::SmtpsUntrustedCertificate
                                                     << certificate
            + QStringLiteral("it is not signed by an authority this computer trusts. Nothing "
                             "was sent.")
            + compare;
    QTest::newRow("pop3s://, untrusted certificate") << Path::Pop3sUntrustedCertificate
                                                     << certificate
            + QStringLiteral("it is not signed by an authority this computer trusts.") + compare;
    QTest::newRow("submission://, expired certificate") << Path::SubmissionExpiredCertificate
                                                        << certificate
            + QStringLiteral("it expired on %4. Nothing was sent.\r\nUnless this computer's "
                             "date is wrong, only the server's owner can renew it.");
    QTest::newRow("pop3s://, certificate for another name")
        << Path::Pop3sOtherNameCertificate << certificate + otherName + typeTheName;
    // chopped(1) takes off the full stop of otherName, and the added text brings its own, so the
    // sentence reads "not for 127.0.0.1. Nothing was sent." before the advice on the name.
    QTest::newRow("smtps://, certificate for another name")
        << Path::SmtpsOtherNameCertificate
        << certificate + otherName.chopped(1) + QStringLiteral(". Nothing was sent.") + typeTheName;
    // The job, the server as typed with its port, and whose user name and password it was.
    QTest::newRow("smtps://, refused login")
        << Path::SmtpsRefusedLogin
        << QStringLiteral("%2: The server refused the login, so nothing was sent: 535 5.7.8 "
                          "Error: authentication failed: bad credentials\r\nSend Mail logs in "
                          "with the user name and password of the Download Mail frame.");
    // This text has no placeholder at all, neither for the port nor for the job. It is the case
    // that rules out QString::arg in the comparison.
    QTest::newRow("submission:// without STARTTLS")
        << Path::SubmissionWithoutStartTls
        << QStringLiteral("The server 127.0.0.1 does not offer STARTTLS, so nothing was sent: "
                          "submission:// never goes on without a secure connection.");
    QTest::newRow("smtps://, hang-up in the handshake")
        << Path::SmtpsHangUpInHandshake << hangUp + nothingSent;
    QTest::newRow("pop3s://, hang-up in the handshake") << Path::Pop3sHangUpInHandshake << hangUp;
    QTest::newRow("submission://, hang-up after STARTTLS")
        << Path::SubmissionHangUpAfterStartTls << hangUp + nothingSent;
    QTest::newRow("submission://, plain text after STARTTLS")
        << Path::SubmissionPlainTextAfterStartTls
        << QStringLiteral(
               "Winsock Error: #10201\r\n%2: The server at 127.0.0.1:%1 agreed to STARTTLS "
               "but then went on in plain text instead of beginning TLS.")
            + nothingSent;
    QTest::newRow("smtp:// to a closed port") << Path::SmtpToClosedPort << refused;
    QTest::newRow("pop3s:// to a closed port") << Path::Pop3sToClosedPort << refused;
    QTest::newRow("submission:// to a closed port")
        << Path::SubmissionToClosedPort << refused + nothingSent;
}

// Starts the server that the row asks for, points a new window at it, clicks the button, and waits
// long enough for a second box to appear. It then compares the one box with the expected text and
// makes sure that both sessions have ended.
void FailureBoxesTest::oneBoxPerFailure()
{
    QFETCH(Path, path);
    QFETCH(QString, text);

    // The server of the row, its port, and its side of the connection where that can be
    // watched.
    std::unique_ptr<QObject> server;
    quint16 port = 0;
    // Stays empty where the server's end is not watched, and the check for a closed connection is
    // then left out.
    std::function<QAbstractSocket *()> serverSide;
    // Kept apart from server because it is made for every row but started only for the two TLS 1.1
    // rows.
    OldTlsServer oldServer;
    bool pop3 = false;
    QString scheme = QStringLiteral("smtps");
    // Starts a TLS server with the given certificate and sets port, serverSide and server
    // together. The raw pointer is taken before the ownership moves into server, and is returned
    // so that a case can still change the server before the window connects.
    const auto tlsServer = [&](Server certificate, Mode mode) {
        auto smtp = std::make_unique<TlsSmtpServer>(m_pki.server(certificate), mode);
        port = smtp->port();
        TlsSmtpServer *const raw = smtp.get();
        serverSide = [raw]() -> QAbstractSocket * { return raw->transport().peer.data(); };
        server = std::move(smtp);
        return raw;
    };
    // Where both protocols fail alike, the pop3s case sets its flag and falls through to the smtps
    // case, so the two share one server. The order of those labels therefore matters.
    switch (path) {
    case Path::Pop3sToTls11:
        pop3 = true;
        [[fallthrough]];
    case Path::SmtpsToTls11: {
        const QString started
            = oldServer.start(m_pki.server(Server::Good), QStringLiteral("-tls1_1"));
        QVERIFY2(started.isEmpty(), qPrintable(started));
        port = oldServer.port();
        break;
    }
    case Path::SmtpsToPlainSmtp: {
        auto smtp = std::make_unique<ScriptedSmtpServer>();
        port = smtp->port();
        server = std::move(smtp);
        break;
    }
    case Path::Pop3sToPlainPop3: {
        pop3 = true;
        auto pop = std::make_unique<ScriptedPop3Server>(QByteArrayList {});
        port = pop->port();
        server = std::move(pop);
        break;
    }
    case Path::Pop3sUntrustedCertificate:
        pop3 = true;
        [[fallthrough]];
    case Path::SmtpsUntrustedCertificate:
        tlsServer(Server::UntrustedCa, Mode::Implicit);
        break;
    case Path::SubmissionExpiredCertificate:
        scheme = QStringLiteral("submission");
        tlsServer(Server::Expired, Mode::Plain);
        break;
    case Path::Pop3sOtherNameCertificate:
        pop3 = true;
        [[fallthrough]];
    case Path::SmtpsOtherNameCertificate:
        tlsServer(Server::OtherName, Mode::Implicit);
        break;
    case Path::SmtpsRefusedLogin:
        tlsServer(Server::Good, Mode::Implicit);
        break;
    case Path::SubmissionWithoutStartTls:
        scheme = QStringLiteral("submission");
        // Set through the returned pointer while no client is connected yet, so the first EHLO is
        // already answered without STARTTLS.
        tlsServer(Server::Good, Mode::Plain)->offerStartTls = false;
        break;
    case Path::Pop3sHangUpInHandshake:
        pop3 = true;
        [[fallthrough]];
    case Path::SmtpsHangUpInHandshake: {
        auto hangUp = std::make_unique<HangUpServer>();
        port = hangUp->serverPort();
        server = std::move(hangUp);
        break;
    }
    case Path::SubmissionHangUpAfterStartTls:
    case Path::SubmissionPlainTextAfterStartTls: {
        scheme = QStringLiteral("submission");
        auto liar = std::make_unique<StartTlsLiar>(path == Path::SubmissionHangUpAfterStartTls);
        port = liar->serverPort();
        StartTlsLiar *const raw = liar.get();
        // Watched only where the liar stays connected. In the hang-up row the server closes the
        // connection itself, so its state would say nothing about what the client did.
        if (path == Path::SubmissionPlainTextAfterStartTls)
            serverSide = [raw]() -> QAbstractSocket * { return raw->peer.data(); };
        server = std::move(liar);
        break;
    }
    case Path::SmtpToClosedPort:
        scheme = QStringLiteral("smtp");
        port = closedPort();
        break;
    case Path::Pop3sToClosedPort:
        pop3 = true;
        port = closedPort();
        break;
    case Path::SubmissionToClosedPort:
        scheme = QStringLiteral("submission");
        port = closedPort();
        break;
    }
    if (pop3)
        scheme = QStringLiteral("pop3s");
    // Catches a server that could not listen as well as a Path without a case.
    QVERIFY(port != 0);

    const auto window = this->window();
    const QString address = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
    const QString named
        = (pop3 ? QStringLiteral("Get Mail: ") : QStringLiteral("Send Mail: ")) + address;
    window->setServers(
        pop3 ? address : QStringLiteral("127.0.0.1"), pop3 ? QStringLiteral("127.0.0.1") : address);
    // Looked at while the box is open: the server must have seen the connection end.
    bool checkedWhileOpen = false;
    bool closedWhileOpen = false;
    // Runs when a box opens; the flag limits the look to the first one. The timer fires at 350 of
    // the 700 ms, which gives the closing time to reach the server and still falls while the box
    // is open. A null socket has been deleted and counts as closed.
    window->modalBoxes.whenOpen = [&] {
        if (!serverSide || checkedWhileOpen)
            return;
        checkedWhileOpen = true;
        QTimer::singleShot(boxOpenMs / 2, [&] {
            const QAbstractSocket *const socket = serverSide();
            closedWhileOpen = !socket || socket->state() == QAbstractSocket::UnconnectedState;
        });
    };
    if (pop3)
        window->clickGetMail();
    else
        window->clickSendMail();
    QTRY_VERIFY_WITH_TIMEOUT(!window->boxes.boxes.isEmpty(), 15'000);
    QVERIFY(pop3 ? window->waitForPop3() : window->waitForSmtp());
    QTest::qWait(3 * boxOpenMs); // whatever the socket says after the failure has come by now
    // A box that came up late may still be open after the wait, so this lets it close before the
    // boxes are counted.
    QTRY_COMPARE(window->modalBoxes.openNow, 0);

    // Printed ahead of the count, so that when there is more than one box the log shows what each
    // of them said. The line breaks become bars to keep a box on one line.
    for (const ShownBox &box : window->boxes.boxes)
        qInfo("box: %s",
            qPrintable(QString(box.text).replace(QLatin1String("\r\n"), QLatin1String(" | "))));
    QCOMPARE(window->boxes.boxes.size(), 1);
    const ShownBox &box = window->boxes.boxes[0];
    QCOMPARE(box.icon, BoxIcon::Critical);
    // Matters only for %3 and %4. Rows without these placeholders end up with OtherName, and the
    // values taken from it replace nothing.
    const Server certificateOfTheRow = path == Path::SubmissionExpiredCertificate ? Server::Expired
        : path == Path::SmtpsUntrustedCertificate || path == Path::Pop3sUntrustedCertificate
        ? Server::UntrustedCa
        : Server::OtherName;
    const QSslCertificate &shown = m_pki.server(certificateOfTheRow).certificate;
    // Not QString::arg: a text without %1 would take the port for its %2.
    QCOMPARE(box.text,
        QString(text)
            .replace(QLatin1String("%1"), QString::number(port))
            .replace(QLatin1String("%2"), named)
            .replace(QLatin1String("%3"), sha256Fingerprint(shown))
            .replace(QLatin1String("%4"), shown.expiryDate().toUTC().date().toString(Qt::ISODate)));
    if (serverSide) {
        // Two checks, so that a failure tells whether the look never took place or took place and
        // found the connection open.
        QVERIFY(checkedWhileOpen);
        QVERIFY2(closedWhileOpen, "the connection stayed open while its box was shown");
    }
    QVERIFY(!window->form->pop3().isActive());
    QVERIFY(!window->form->smtp().isActive());
}

// The ports are fixed here, so the texts can be completed at once. Each part is filled in before
// they are joined, because timedOut and silent both have a %1 of their own: the address in one,
// the port in the other.
void FailureBoxesTest::silentTlsPort_timeoutNamesTheSecureForm_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("text");
    const QString timedOut = QStringLiteral("Winsock Error: #10060\r\n%1: The server sent no reply "
                                            "for 15 seconds; the connection timed out.");
    const QString silent = QStringLiteral("\r\nPort %1 begins with TLS, and its server waits in "
                                          "silence for the client to begin: write %2.");
    QTest::newRow("submission:// to 465")
        << QStringLiteral("submission://127.0.0.1:465")
        << timedOut.arg(QStringLiteral("Send Mail: submission://127.0.0.1:465")) + nothingSent
            + silent.arg(QStringLiteral("465"), "smtps://127.0.0.1");
    QTest::newRow("smtp:// to 465")
        << QStringLiteral("smtp://127.0.0.1:465")
        << timedOut.arg(QStringLiteral("Send Mail: smtp://127.0.0.1:465"))
            + silent.arg(QStringLiteral("465"), "smtps://127.0.0.1");
    QTest::newRow("pop3:// to 995")
        << QStringLiteral("pop3://127.0.0.1:995")
        << timedOut.arg(QStringLiteral("Get Mail: pop3://127.0.0.1:995"))
            + silent.arg(QStringLiteral("995"), "pop3s://127.0.0.1");
}

// A server of TLS from the first byte waits for the client's hello, so a plain or STARTTLS
// form gets no greeting: within 15 seconds, not 5 minutes, one box names the form that fits.
// The ports are the real ones, in a network of the test's own.
void FailureBoxesTest::silentTlsPort_timeoutNamesTheSecureForm()
{
    QFETCH(QString, server);
    QFETCH(QString, text);
    const bool pop3 = server.startsWith(QLatin1String("pop3"));
    TlsLoopbackServer tlsServer(
        m_pki.server(Server::Good), Mode::Implicit, QStringLiteral("127.0.0.1"), pop3 ? 995 : 465);
    // Ports 465 and 995 are below 1024, which an ordinary user usually may not listen on, and
    // another server may hold them. The test is then skipped with the reason instead of failing.
    if (!tlsServer.isListening())
        QSKIP(qPrintable(QStringLiteral("cannot listen on port %1 (%2): it needs a network "
                                        "namespace of the test's own, or root")
                             .arg(pop3 ? 995 : 465)
                             .arg(tlsServer.errorString())));
    const auto window = this->window();
    window->setServers(
        pop3 ? server : QStringLiteral("127.0.0.1"), pop3 ? QStringLiteral("127.0.0.1") : server);
    QElapsedTimer waited;
    waited.start();
    if (pop3)
        window->clickGetMail();
    else
        window->clickSendMail();
    // The wait for the box is generous; the five minutes of an ordinary reply wait are far
    // beyond it, so a box before it says the short greeting wait was used.
    QTRY_VERIFY_WITH_TIMEOUT(!window->boxes.boxes.isEmpty(), 120'000);
    // Taken as soon as the box is there, before the waits below add their own time.
    const qint64 waitedMs = waited.elapsed();
    QVERIFY(pop3 ? window->waitForPop3() : window->waitForSmtp());
    QTest::qWait(3 * boxOpenMs);
    QCOMPARE(window->boxes.boxes.size(), 1);
    QCOMPARE(window->boxes.boxes[0].text, text);
    // The lower limit shows that the box came from waiting and not from an immediate error; it
    // lies one second under the 15 to allow for timers that are not exact.
    QVERIFY2(waitedMs >= 14'000, qPrintable(QString::number(waitedMs)));
    // The client must not have tried TLS by itself on the port: the box names the form to write,
    // and the switch is left to the user.
    QCOMPARE(tlsServer.handshakesDone, 0);
}

void FailureBoxesTest::refusedHello_quitAndOneBoxNamingTheFiles_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<QByteArray>("hello");
    QTest::addColumn<bool>("hangUp");
    QTest::newRow("smtp://, Exim's helo_verify_hosts")
        << QStringLiteral("smtp") << QByteArray("550 HELO argument does not match calling host\r\n")
        << QByteArray("HELO [127.0.0.1]") << false;
    QTest::newRow("submission://, Postfix's smtpd_helo_restrictions")
        << QStringLiteral("submission")
        << QByteArray("504 5.5.2 <[127.0.0.1]>: Helo command rejected: need fully-qualified "
                      "hostname\r\n")
        << QByteArray("EHLO [127.0.0.1]") << false;
    QTest::newRow("smtp://, 421 and a hang-up")
        << QStringLiteral("smtp")
        << QByteArray("421 4.7.0 mail.test too many connections, closing\r\n")
        << QByteArray("HELO [127.0.0.1]") << true;
}

// A refused greeting of the client ends the session at once, on the real socket: QUIT and no
// MAIL FROM, and one box that quotes the refusal and names every file, not the sender; a
// server that hangs up behind its refusal adds no second box.
void FailureBoxesTest::refusedHello_quitAndOneBoxNamingTheFiles()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, refusal);
    QFETCH(QByteArray, hello);
    QFETCH(bool, hangUp);
    HelloRefuser server(refusal, hangUp);
    QVERIFY(server.isListening());
    QTemporaryDir outbox;
    // Two files in an outbox of the test's own, since with the single file of m_outbox the box
    // could not show that it lists more than one name.
    for (const char *name : { "a.eml", "b.txt" }) {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("From: a@example.com\r\nTo: b@example.org\r\n\r\nHello\r\n");
    }
    const auto window = this->window();
    // Replaces the shared outbox that window() has chosen.
    QVERIFY(window->chooseOutbox(outbox.path()));
    window->setServers(QStringLiteral("127.0.0.1"),
        QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server.serverPort()));
    window->clickSendMail();
    QTRY_VERIFY_WITH_TIMEOUT(!window->boxes.boxes.isEmpty(), 15'000);
    QVERIFY(window->waitForSmtp());
    QTest::qWait(3 * boxOpenMs);
    QTRY_COMPARE(window->modalBoxes.openNow, 0);

    if (hangUp) {
        // The hang-up follows a 421, after which not even QUIT goes.
        QCOMPARE(server.lines, QByteArrayList({ hello }));
    } else {
        // The exact list proves two things at once: QUIT was sent, and no MAIL FROM went between
        // the greeting and it.
        QCOMPARE(server.lines, QByteArrayList({ hello, "QUIT" }));
    }
    QCOMPARE(window->boxes.boxes.size(), 1);
    const ShownBox &box = window->boxes.boxes[0];
    // Exclamation, where the failures of oneBoxPerFailure are Critical.
    QCOMPARE(box.icon, BoxIcon::Exclamation);
    // Both values go into one call of arg, so a percent sign in the server's words would not be
    // taken for a placeholder. The refusal is trimmed because the box quotes it without its line
    // end, as in "550 HELO argument does not match calling host".
    QCOMPARE(box.text,
        QStringLiteral("The outbox was not sent: the server refused this computer's greeting, "
                       "%1, before any sender or recipient was named. It said:\n    %2\n"
                       "Not tried, since the session ended early: a.eml, b.txt.\n"
                       "The files stay in the outbox, and a new Send Mail sends them again, each "
                       "to all its recipients.")
            .arg(QString::fromLatin1(hello), QString::fromLatin1(refusal.trimmed())));
    QVERIFY(!window->form->smtp().isActive());
}

// Creates the application object that the widgets of the window need, then runs the slots.
QTEST_MAIN(FailureBoxesTest)
#include "tst_failureboxes.moc"
