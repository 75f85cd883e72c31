// SPDX-License-Identifier: GPL-3.0-or-later
// Send Mail through the real window and the real socket over smtps:// and submission://,
// against a TLS SMTP server with the test PKI's certificates.
#include "net/CertificateCheck.h"
#include "support/OutboxFiles.h"
#include "support/Recorders.h"
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "support/TlsServers.h"
#include "window/Form1.h"

#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tandemlark;
using namespace tandemlark::test;
using Server = TestPki::Server;
using Mode = TlsLoopbackServer::Mode;

namespace {

// The second file has dot-only lines, which need stuffing, then UTF-8 bytes and no line end at its
// close. A changed byte in any of these shows up when the server's copy is compared with the file.
const QList<QPair<const char *, QByteArray>> outboxFiles = {
    { "1.eml", "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n\r\nHello Bob\r\n" },
    { "2.txt",
        "From: carol@example.com\r\nTo: dave@example.org\r\n\r\n.\r\n..\r\n\xc3\xa9t\xc3\xa9" },
};

} // namespace

// The PKI and the outbox are made once and shared; each test creates its own server and window.
// The one thing in the outbox that changes between tests is smtp.log, which window() removes.
class SecureSendTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void smtps_logsInAndDeliversEachFileOnce();
    void submission_startTlsThenLoginThenDelivers();
    void wrongPassword_boxQuotesTheRefusalAndNothingIsSent();
    void bytesRightAfterTheStartTlsReply_endTheSession();
    void noStartTlsOffered_noFurtherCommand();
    void refusedCertificate_nothingReachesTheServer();

private:
    std::unique_ptr<TestWindow> window(const QString &server, const QString &password);
    QByteArray smtpLog() const;

    TestPki m_pki;
    QTemporaryDir m_outbox;
};

void SecureSendTest::initTestCase()
{
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QVERIFY(writeOutboxFiles(m_outbox.path(), outboxFiles));
}

std::unique_ptr<TestWindow> SecureSendTest::window(const QString &server, const QString &password)
{
    // Without this, the checks on the log could match lines left by the test before.
    QFile::remove(m_outbox.filePath(QStringLiteral("smtp.log")));
    auto window = std::make_unique<TestWindow>(quint16(0), quint16(0));
    window->trustCa(m_pki.ca().certificate);
    // The lambda is there because QVERIFY returns without a value, which this function cannot do.
    // A failure is recorded, and the window is still returned.
    [&] { QVERIFY(window->chooseOutbox(m_outbox.path())); }();
    window->setServers(QStringLiteral("pop.example.com"), server);
    // The login takes its user name and password from these two fields, the same ones Download
    // Mail uses.
    window->control<QLineEdit>("txtUserName")->setText(QString::fromUtf8(TlsSmtpServer::user));
    window->control<QLineEdit>("txtPassword")->setText(password);
    return window;
}

// Gives back an empty array where there is no log to open.
QByteArray SecureSendTest::smtpLog() const
{
    QFile log(m_outbox.filePath(QStringLiteral("smtp.log")));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// The log holds the masked AUTH line and neither the password nor anything that carries it.
#define VERIFY_NO_CREDENTIAL_IN(logged)                                                            \
    do {                                                                                           \
        const QByteArray password = TlsSmtpServer::password;                                       \
        const QByteArray plain = '\0' + TlsSmtpServer::user + '\0' + password;                     \
        QVERIFY(!(logged).contains(password));                                                     \
        QVERIFY(!(logged).contains(password.toBase64()));                                          \
        QVERIFY(!(logged).contains(plain.toBase64()));                                             \
        QVERIFY(!(logged).contains(TlsSmtpServer::user.toBase64()));                               \
    } while (false)

void SecureSendTest::smtps_logsInAndDeliversEachFileOnce()
{
    // The server comes first because its port goes into the URL. Being declared before the window,
    // it also outlives it.
    TlsSmtpServer server(m_pki.server(Server::Good), Mode::Implicit);
    const auto window = this->window(QStringLiteral("smtps://127.0.0.1:%1").arg(server.port()),
        QString::fromUtf8(TlsSmtpServer::password));
    window->clickSendMail();
    QVERIFY(window->waitForSmtp());
    QVERIFY2(window->boxes.boxes.isEmpty(), qPrintable(window->boxes.boxes.value(0).text));
    // Each message arrives as the file's bytes plus one CR LF, whether the file ends with a line
    // end (1.eml) or not (2.txt). The dots in 2.txt are back to their original number, so stuffing
    // and unstuffing cancel out.
    QCOMPARE(server.messages,
        (QByteArrayList { outboxFiles[0].second + "\r\n", outboxFiles[1].second + "\r\n" }));
    // One login for two messages: both files travel in the same session.
    QCOMPARE(server.loginsAccepted, 1);
    QCOMPARE(server.authMechanismsUsed, QByteArrayList { "PLAIN" });
    // The server marks each line it reads with "tls " or "plain ", which shows how the line
    // travelled. Here the greeting itself is behind TLS, so no line may be plain.
    for (const QByteArray &line : server.lines)
        QVERIFY2(line.startsWith("tls "), line.constData());
    // value(0) yields an empty array when the server saw nothing, so the comparison fails with a
    // message where an index would assert.
    QCOMPARE(server.lines.value(0), QByteArray("tls EHLO [127.0.0.1]\r\n"));
    const QByteArray logged = smtpLog();
    QVERIFY2(logged.contains("\r\nAUTH PLAIN ****\r\n\r\n235 "), logged.constData());
    VERIFY_NO_CREDENTIAL_IN(logged);
}

void SecureSendTest::submission_startTlsThenLoginThenDelivers()
{
    TlsSmtpServer server(m_pki.server(Server::Good), Mode::Plain);
    // The list names CRAM-MD5 as well, which the session passes over in favour of LOGIN.
    server.authMechanisms = "LOGIN CRAM-MD5"; // no PLAIN: AUTH LOGIN
    const auto window = this->window(QStringLiteral("submission://127.0.0.1:%1").arg(server.port()),
        QString::fromUtf8(TlsSmtpServer::password));
    window->clickSendMail();
    QVERIFY(window->waitForSmtp());
    QVERIFY2(window->boxes.boxes.isEmpty(), qPrintable(window->boxes.boxes.value(0).text));
    QCOMPARE(server.messages.size(), 2);
    QCOMPARE(server.authMechanismsUsed, QByteArrayList { "LOGIN" });
    // EHLO is sent twice, once in plain text to learn of STARTTLS and again once the connection is
    // secured. The login follows the second one.
    QCOMPARE(server.lines.mid(0, 4),
        (QByteArrayList { "plain EHLO [127.0.0.1]\r\n", "plain STARTTLS\r\n",
            "tls EHLO [127.0.0.1]\r\n", "tls AUTH LOGIN\r\n" }));
    // The first two lines are EHLO and STARTTLS in plain text; from index 2 on, everything has to
    // come through TLS.
    for (const QByteArray &line : server.lines.mid(2))
        QVERIFY2(line.startsWith("tls "), line.constData());
    const QByteArray logged = smtpLog();
    // With AUTH LOGIN the user name is a line of its own, and it is masked just like the password.
    // The server's 334 prompt stays readable.
    QVERIFY2(logged.contains("\r\nAUTH LOGIN\r\n\r\n334 VXNlcm5hbWU6\r\n\r\n****\r\n\r\n"),
        logged.constData());
    VERIFY_NO_CREDENTIAL_IN(logged);
}

void SecureSendTest::wrongPassword_boxQuotesTheRefusalAndNothingIsSent()
{
    TlsSmtpServer server(m_pki.server(Server::Good), Mode::Implicit);
    const auto window = this->window(
        QStringLiteral("smtps://127.0.0.1:%1").arg(server.port()), QStringLiteral("wrong"));
    window->clickSendMail();
    QVERIFY(window->waitForSmtp());
    QCOMPARE(window->boxes.boxes.size(), 1);
    // The whole text is compared here, as the words after 535 come from the test server and are
    // known in advance.
    QCOMPARE(window->boxes.boxes[0].text,
        QStringLiteral("Send Mail: smtps://127.0.0.1:%1: The server refused the login, so "
                       "nothing was sent: 535 5.7.8 Error: authentication failed: bad "
                       "credentials\r\nSend Mail logs in with the user name and password of "
                       "the Download Mail frame.")
            .arg(server.port()));
    QCOMPARE(server.loginsRefused, 1);
    QVERIFY(server.messages.isEmpty());
    QVERIFY(!smtpLog().contains("wrong"));
}

// The plaintext command injection: bytes that come right behind the STARTTLS reply must not
// pass for the secure server's reply.
void SecureSendTest::bytesRightAfterTheStartTlsReply_endTheSession()
{
    TlsSmtpServer server(m_pki.server(Server::Good), Mode::Plain);
    // These bytes form a complete EHLO reply that offers AUTH PLAIN. A session that kept them in
    // its buffer across the handshake would take them for the answer to its second EHLO and go on
    // to log in.
    server.afterStartTlsReply = "250-tls.test\r\n250 AUTH PLAIN\r\n";
    const auto window = this->window(QStringLiteral("submission://127.0.0.1:%1").arg(server.port()),
        QString::fromUtf8(TlsSmtpServer::password));
    window->clickSendMail();
    QVERIFY(window->waitForSmtp());
    QVERIFY(refusedBeforeTheLogin(window->boxes, QStringLiteral("forged")));
    // Leaves time for a stray command to arrive before the list of lines is checked for having
    // none.
    QTest::qWait(200);
    QCOMPARE(server.lines, (QByteArrayList { "plain EHLO [127.0.0.1]\r\n", "plain STARTTLS\r\n" }));
    // Nothing was read through TLS, so neither a second EHLO nor a login went out.
    QCOMPARE(server.transport().receivedSecure, QByteArray());
    QVERIFY(server.messages.isEmpty());
}

// With no STARTTLS on offer the session stops instead of logging in over plain text. The server
// sees the EHLO and nothing more, not even QUIT.
void SecureSendTest::noStartTlsOffered_noFurtherCommand()
{
    TlsSmtpServer server(m_pki.server(Server::Good), Mode::Plain);
    server.offerStartTls = false;
    const auto window = this->window(QStringLiteral("submission://127.0.0.1:%1").arg(server.port()),
        QString::fromUtf8(TlsSmtpServer::password));
    window->clickSendMail();
    QVERIFY(window->waitForSmtp());
    QVERIFY(refusedBeforeTheLogin(window->boxes, QStringLiteral("does not offer STARTTLS")));
    QTest::qWait(200);
    QCOMPARE(server.lines, QByteArrayList { "plain EHLO [127.0.0.1]\r\n" });
}

void SecureSendTest::refusedCertificate_nothingReachesTheServer()
{
    for (const Mode mode : { Mode::Implicit, Mode::Plain }) {
        // A fresh server and window for each mode, so the counters below start from zero. With
        // Implicit the certificate is met straight after connecting, with Plain after STARTTLS;
        // the outcome has to be the same.
        TlsSmtpServer server(m_pki.server(Server::Expired), mode);
        const QString scheme
            = mode == Mode::Implicit ? QStringLiteral("smtps") : QStringLiteral("submission");
        const auto window
            = this->window(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server.port()),
                QString::fromUtf8(TlsSmtpServer::password));
        window->clickSendMail();
        QVERIFY(window->waitForSmtp());
        QTest::qWait(200);
        // Before the login on either form: one box, which says that nothing was sent.
        QVERIFY(refusedBeforeTheLogin(window->boxes, QStringLiteral("#10202")));
        // Just the beginning and the end of the text are compared; the wording about the
        // certificate in between is left open.
        const QString text = window->boxes.boxes[0].text;
        QVERIFY2(text.startsWith(QLatin1String("Winsock Error: #10202\r\n")), qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral(". Nothing was sent.\r\nUnless this computer's date "
                                              "is wrong, only the server's owner can renew it.")),
            qPrintable(text));
        // In Plain mode the server has read EHLO and STARTTLS by now, so the check is on what came
        // through TLS and on finished handshakes, not on the lines as a whole.
        QCOMPARE(server.transport().receivedSecure, QByteArray());
        QCOMPARE(server.transport().handshakesDone, 0);
        QVERIFY(server.messages.isEmpty());
    }
}

// The test needs widgets, for which QTEST_MAIN sets up a QApplication.
QTEST_MAIN(SecureSendTest)
#include "tst_securesend.moc"
