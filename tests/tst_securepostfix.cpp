// SPDX-License-Identifier: GPL-3.0-or-later
// Send Mail through the real window to Postfix's own smtpd in a private instance: a service
// with implicit TLS (the 465 form) and one that requires STARTTLS (the 587 form), logins
// checked by Dovecot's auth socket, relaying only for logged-in clients, on to a test sink.
#include "net/CertificateCheck.h"
#include "support/Dovecot.h"
#include "support/OutboxFiles.h"
#include "support/Postfix.h"
#include "support/SmtpSink.h"
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "window/Form1.h"

#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;
using Server = TestPki::Server;

namespace {

// @NAME@ is filled in by SubmissionPostfix::start().
const char *const mainCf = R"(compatibility_level = 3.6
queue_directory = @ROOT@/queue
data_directory = @ROOT@/data
maillog_file = @ROOT@/data/postfix.log
maillog_file_prefixes = @ROOT@
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = submit.postfix.test
mydomain = postfix.test
myorigin = $mydomain
mydestination =
alias_maps =
alias_database =
# No network is trusted: only a client that has logged in may relay.
mynetworks = 192.0.2.1/32
relayhost = [127.0.0.1]:@RELAY@
smtp_tls_security_level = none
biff = no
smtpd_tls_cert_file = @CERT@
smtpd_tls_key_file = @KEY@
smtpd_tls_security_level = may
smtpd_tls_auth_only = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = @AUTH@
smtpd_sasl_auth_enable = yes
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
)";

// In master.cf the columns after "inet" are private, unpriv, chroot, wakeup and maxproc. The "n"
// under chroot keeps smtpd out of the queue directory, so it can open the @AUTH@ socket, which
// lies under Dovecot's root. Each -o overrides mainCf for that one service: wrappermode starts TLS
// before the greeting, and "encrypt" replaces the general "may", so that port takes no mail until
// STARTTLS is done.
const char *const listeners = R"(127.0.0.1:@SMTPS@ inet n - n - - smtpd -o smtpd_tls_wrappermode=yes
127.0.0.1:@SUBMISSION@ inet n - n - - smtpd -o smtpd_tls_security_level=encrypt
)";

// A private Postfix: implicit TLS on one port, STARTTLS required on the other.
struct SubmissionPostfix {
    // Empty on success.
    QString start(const TestCertificate &certificate, const QString &authSocket, quint16 relay)
    {
        // Both ports have to be set before startWith(), because the substitution list below turns
        // them into text for @SMTPS@ and @SUBMISSION@. The tests read the same two fields later to
        // build their URLs.
        smtpsPort = freeLoopbackPort();
        submissionPort = freeLoopbackPort();
        return postfix.startWith(mainCf, listeners,
            { { QStringLiteral("CERT"), certificate.certificatePath },
                { QStringLiteral("KEY"), certificate.keyPath },
                { QStringLiteral("AUTH"), authSocket },
                { QStringLiteral("RELAY"), QString::number(relay) },
                { QStringLiteral("SMTPS"), QString::number(smtpsPort) },
                { QStringLiteral("SUBMISSION"), QString::number(submissionPort) } },
            QStringLiteral("127.0.0.1"), submissionPort);
    }
    QString log() const { return postfix.log(); }

    Postfix postfix;
    // Zero until start() has run.
    quint16 smtpsPort = 0;
    quint16 submissionPort = 0;
};

// The tests rely on this order: index 0 goes to bob, index 1 to dave. The session takes the
// envelope from the From: and To: lines. The second body has lines made of dots alone, which must
// be dot-stuffed on the way: sent bare, the first one would end the data and cut the message
// short.
const QList<QPair<const char *, QByteArray>> outboxFiles = {
    { "1.eml",
        "From: Alice <tester@postfix.test>\r\nTo: bob@example.org\r\nSubject: one\r\n\r\n"
        "Hello Bob\r\n" },
    { "2.txt",
        "From: tester@postfix.test\r\nTo: dave@example.org\r\nSubject: two\r\n\r\n.\r\n..\r\n"
        "end\r\n" },
};

} // namespace

// One Dovecot, one sink and one Postfix serve the whole run. Postfix depends on the other two, and
// as members are destroyed in reverse order of declaration, m_postfix goes before the sink it
// relays to and the Dovecot it asks.
class SecurePostfixTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void sendMail_logsInAndDeliversEachFileOnce_data();
    void sendMail_logsInAndDeliversEachFileOnce();
    void wrongPassword_boxAndNothingSent();

private:
    std::unique_ptr<TestWindow> window(const QString &server, const QString &password);
    QByteArray smtpLog() const;

    TestPki m_pki;
    Dovecot m_dovecot;
    SmtpSink m_sink;
    SubmissionPostfix m_postfix;
    QTemporaryDir m_outbox;
};

void SecurePostfixTest::initTestCase()
{
    // QSKIP in initTestCase() skips the tests of the class too, so nothing below is started
    // without root.
    if (::geteuid() != 0)
        QSKIP("Postfix's master needs root; a private Postfix runs only as root");
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QVERIFY(writeOutboxFiles(m_outbox.path(), outboxFiles));
    // Dovecot checks the logins for Postfix through its auth socket.
    m_dovecot.addSettings(QStringLiteral("service auth {\n  unix_listener @ROOT@/auth-postfix {\n"
                                         "    mode = 0666\n  }\n}\n"));
    // The order is fixed by what Postfix needs: addSettings() before Dovecot starts, then Dovecot
    // for the path of its auth socket, then the sink for the port that goes into relayhost. The
    // open socket mode lets smtpd connect, which runs under an account other than root.
    const QString dovecot = m_dovecot.start();
    QVERIFY2(dovecot.isEmpty(), qPrintable(dovecot));
    const QString sink = m_sink.start();
    QVERIFY2(sink.isEmpty(), qPrintable(sink));
    const QString postfix = m_postfix.start(m_pki.server(Server::Good),
        m_dovecot.root() + QStringLiteral("/auth-postfix"), m_sink.port());
    QVERIFY2(postfix.isEmpty(), qPrintable(postfix));
}

// Qt Test calls this before each data row as well, so the counts in the sink start from zero for
// "smtps" and again for "submission".
void SecurePostfixTest::init()
{
    m_sink.clear();
}

std::unique_ptr<TestWindow> SecurePostfixTest::window(
    const QString &server, const QString &password)
{
    // The log from an earlier test goes first, so that what smtpLog() returns belongs to the
    // session this window is about to run.
    QFile::remove(m_outbox.filePath(QStringLiteral("smtp.log")));
    auto window = std::make_unique<TestWindow>(quint16(0), quint16(0));
    window->trustCa(m_pki.ca().certificate);
    // QVERIFY contains a bare return, which does not compile in a function that returns a pointer.
    // The lambda gives it a void function to leave; on failure the test is marked as failed, but
    // this function carries on.
    [&] { QVERIFY(window->chooseOutbox(m_outbox.path())); }();
    window->setServers(QStringLiteral("pop.example.com"), server);
    window->control<QLineEdit>("txtUserName")->setText(Dovecot::user);
    window->control<QLineEdit>("txtPassword")->setText(password);
    return window;
}

// A log that cannot be opened reads as empty.
QByteArray SecurePostfixTest::smtpLog() const
{
    QFile log(m_outbox.filePath(QStringLiteral("smtp.log")));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

void SecurePostfixTest::sendMail_logsInAndDeliversEachFileOnce_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("smtps") << QStringLiteral("smtps");
    QTest::newRow("submission") << QStringLiteral("submission");
}

void SecurePostfixTest::sendMail_logsInAndDeliversEachFileOnce()
{
    QFETCH(QString, scheme);
    const quint16 port
        = scheme == QLatin1String("smtps") ? m_postfix.smtpsPort : m_postfix.submissionPort;
    // The this-> is required: the new variable hides the method of the same name from the moment
    // it is declared.
    const auto window = this->window(
        QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port), Dovecot::password);
    window->clickSendMail();
    QVERIFY(window->waitForSmtp());
    QVERIFY2(window->boxes.boxes.isEmpty(), qPrintable(window->boxes.boxes.value(0).text));
    // waitForSmtp() covers just the hop to Postfix. Relaying to the sink happens afterwards from
    // its queue, so the count is polled for up to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(m_sink.receivedCount(), 2, 30000);
    // The poll ends as soon as two messages are in; the extra half second gives a duplicate time
    // to turn up before the size is compared.
    QTest::qWait(500);
    const QList<SmtpSink::Received> received = m_sink.received();
    QCOMPARE(received.size(), 2);
    QByteArrayList recipients;
    for (const SmtpSink::Received &message : received) {
        recipients += message.rcptTo;
        // Postfix adds its trace field, a Message-Id and a Date; the rest arrives as sent.
        const QByteArray &file
            = outboxFiles[message.rcptTo.value(0) == "bob@example.org" ? 0 : 1].second;
        // For 1.eml the blank line is found at 68, so the body starts at 72. left(fileBody - 2)
        // then keeps the 70 bytes of header lines, each with its CR LF. Splitting at '\n' leaves a
        // '\r' on each field and an empty last piece, which the loop skips.
        const qsizetype fileBody = file.indexOf("\r\n\r\n") + 4;
        const qsizetype body = message.data.indexOf("\r\n\r\n") + 4;
        // The extra CR LF is the one the session puts after the file's text, ahead of the dot that
        // ends the data.
        QCOMPARE(message.data.mid(body), file.mid(fileBody) + "\r\n");
        for (const QByteArray &field : file.left(fileBody - 2).split('\n')) {
            if (!field.isEmpty())
                QVERIFY2(message.data.left(body).contains(field + '\n'), field.constData());
        }
    }
    // Postfix may deliver the two messages in either order, so the recipients are sorted before
    // they are compared.
    std::sort(recipients.begin(), recipients.end());
    QCOMPARE(recipients, (QByteArrayList { "bob@example.org", "dave@example.org" }));
    QVERIFY2(m_postfix.log().contains(QLatin1String("sasl_method=PLAIN, sasl_username=tester")),
        qPrintable(m_postfix.log()));

    const QByteArray logged = smtpLog();
    QVERIFY2(logged.contains("\r\nAUTH PLAIN ****\r\n\r\n235 "), logged.constData());
    // The password is looked for in three forms: as it stands, in base64 as AUTH LOGIN would send
    // it, and inside the base64 of NUL, user, NUL, password that AUTH PLAIN sends.
    const QByteArray password = Dovecot::password.toUtf8();
    QVERIFY(!logged.contains(password));
    QVERIFY(!logged.contains(password.toBase64()));
    QVERIFY(!logged.contains(
        (QByteArray(1, '\0') + Dovecot::user.toUtf8() + '\0' + password).toBase64()));

    // Postfix offers PIPELINING: each message's MAIL, RCPT and DATA went out as one group (no
    // reply between them in the log), the second message's right behind the first one's end
    // of data, and Postfix saw nothing out of turn. Postfix offers SIZE too: each MAIL FROM
    // declares the message's size as it goes, the CR LF that ends its data included.
    const auto size = [](int file) {
        // 1.eml has 83 bytes, which gives SIZE=85, and 2.txt has 77, which gives SIZE=79. The dots
        // added by stuffing do not count, or the second would be 81.
        return " SIZE=" + QByteArray::number(outboxFiles[file].second.size() + 2);
    };
    QVERIFY2(logged.contains("MAIL FROM:<tester@postfix.test>" + size(0) + "\r\n\r\n"
                 + "RCPT TO:<bob@example.org>\r\n\r\nDATA\r\n\r\n250 "),
        logged.constData());
    QVERIFY2(logged.contains("Hello Bob\r\n\r\n.\r\n\r\nMAIL FROM:<tester@postfix.test>" + size(1)
                 + "\r\n\r\nRCPT TO:<dave@example.org>\r\n\r\nDATA\r\n\r\n"),
        logged.constData());
    // Postfix writes this phrase when a client sends commands ahead where the protocol does not
    // allow it.
    QVERIFY2(!m_postfix.log().contains(QLatin1String("improper command pipelining")),
        qPrintable(m_postfix.log()));
}

void SecurePostfixTest::wrongPassword_boxAndNothingSent()
{
    const auto window = this->window(
        QStringLiteral("smtps://127.0.0.1:%1").arg(m_postfix.smtpsPort), QStringLiteral("wrong"));
    window->clickSendMail();
    // Dovecot by default holds back the answer to a failed login, so the wait is given its own
    // limit of 30 seconds.
    QVERIFY(window->waitForSmtp(30000));
    QCOMPARE(window->boxes.boxes.size(), 1);
    // The comparison stops at the code 535, since the words after it are the server's own.
    QVERIFY2(window->boxes.boxes[0].text.startsWith(
                 QStringLiteral("Send Mail: smtps://127.0.0.1:%1: The server refused the "
                                "login, so nothing was sent: 535")
                     .arg(m_postfix.smtpsPort)),
        qPrintable(window->boxes.boxes[0].text));
    QVERIFY(!smtpLog().contains("MAIL FROM"));
    // A message already handed over would take a moment to reach the sink, so the zero is checked
    // after a second.
    QTest::qWait(1000);
    QCOMPARE(m_sink.receivedCount(), 0);
}

// The class is defined in a .cpp file, so the moc output has to be included here, after the
// definition.
QTEST_MAIN(SecurePostfixTest)
#include "tst_securepostfix.moc"
