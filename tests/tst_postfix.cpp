// SPDX-License-Identifier: GPL-3.0-or-later
// Send Mail through the real window and socket to a private Postfix with the rules that strict
// sites use (a fully-qualified HELO, RFC 5321 envelopes, no bare newlines), which relays to
// the tests' SMTP sink: every recipient gets each message once, blind copies stay blind.
#include "support/Dovecot.h" // freeLoopbackPort()
#include "support/Postfix.h"
#include "support/SmtpSink.h"
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "window/Form1.h"

#include <QApplication>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

struct OutboxFile {
    const char *name;
    QByteArray text;
};

const QList<OutboxFile> outboxFiles = {
    { "1-display-name.eml",
        "From: \"Ann Example\" <ann@example.test>\r\nTo: Bob Example <bob@example.test>\r\n"
        "Subject: file 1\r\n\r\nA bare\nline feed and\r\n.a leading dot\r\n" },
    { "2-comment-form.eml",
        "From: carol@example.test (Carol Example)\r\nTo: dave@example.test (Dave)\r\n"
        "Subject: file 2\r\n\r\nComments are no part of the address.\r\n" },
    { "3-list.eml",
        "From: erin@example.test\r\nTo: \"Doe, Jane\" <jane@example.test>, frank@example.test\r\n"
        "Cc: Gina <gina@example.test>\r\nSubject: file 3\r\n\r\nTwo To and a Cc.\r\n" },
    { "4-bcc.eml",
        "From: hal@example.test\r\nTo: ivy@example.test\r\n"
        "Bcc: Secret <judy@example.test>,\r\n kim@example.test\r\n"
        "Subject: file 4\r\n\r\nTwo blind copies.\r\n" },
};

// Each sender's recipients, one delivery each.
const QMap<QByteArray, QByteArrayList> expectedRecipients = {
    { "ann@example.test", { "bob@example.test" } },
    { "carol@example.test", { "dave@example.test" } },
    { "erin@example.test", { "jane@example.test", "frank@example.test", "gina@example.test" } },
    { "hal@example.test", { "ivy@example.test", "judy@example.test", "kim@example.test" } },
};

int deliveries(const QList<SmtpSink::Received> &received)
{
    int count = 0;
    for (const SmtpSink::Received &message : received)
        count += int(message.rcptTo.size());
    return count;
}

// An instance with the limits many sites set: recipients a transaction and the largest message,
// announced with SIZE in its EHLO reply. It takes mail in plain text and over implicit TLS.
// The accounts it runs as come with the installation's settings (a Postfix unpacked beside
// another mail server has no "postfix" user).
const char *const limitsMainCf = R"(compatibility_level = 3.6
queue_directory = @ROOT@/queue
data_directory = @ROOT@/data
maillog_file = @ROOT@/data/postfix.log
maillog_file_prefixes = @ROOT@
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = limits.postfix.test
mydomain = postfix.test
myorigin = $mydomain
mydestination =
alias_maps =
alias_database =
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:@RELAY@
smtp_tls_security_level = none
biff = no
smtpd_tls_cert_file = @CERT@
smtpd_tls_key_file = @KEY@
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
message_drop_headers = content-length, resent-bcc, return-path
smtpd_recipient_limit = @RECIPIENTS@
message_size_limit = @SIZE@
)";

const char *const limitsListeners = R"(127.0.0.1:@PLAIN@ inet n - n - - smtpd
127.0.0.1:@SMTPS@ inet n - n - - smtpd -o smtpd_tls_wrappermode=yes -o smtpd_tls_security_level=encrypt
)";

constexpr int recipientLimit = 3;
constexpr int sizeLimit = 200'000;

// Every recipient of every message relayed, with the message's subject, sorted.
QStringList recipientsAndSubjects(const QList<SmtpSink::Received> &received)
{
    QStringList all;
    for (const SmtpSink::Received &message : received) {
        const qsizetype at = message.data.indexOf("\r\nSubject: ");
        const QByteArray subject
            = message.data.mid(at + 11, message.data.indexOf("\r\n", at + 2) - at - 11);
        for (const QByteArray &to : message.rcptTo)
            all.push_back(QString::fromLatin1(to + ' ' + subject));
    }
    all.sort();
    return all;
}

bool hasBlindCopyLine(const QByteArray &message)
{
    const QByteArray header = message.left(message.indexOf("\r\n\r\n") + 2).toLower();
    return header.startsWith("bcc:") || header.contains("\r\nbcc:");
}

} // namespace

class PostfixTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void strictRules_refuseABareHeloAddressAndBareLineFeeds();
    void sendMail_everyRecipientOnceAndBlindCopiesStayBlind();
    void sendMail_lfFileIsTakenAndAMailLikeSkippedFileIsNamed();
    void limits_everyRecipientOnceAndTheLargeFileNamed_data();
    void limits_everyRecipientOnceAndTheLargeFileNamed();

private:
    SmtpSink m_sink;
    Postfix m_postfix;
    TestPki m_pki;
    Postfix m_limited;
    quint16 m_limitedPlainPort = 0;
    quint16 m_limitedSmtpsPort = 0;
};

void PostfixTest::initTestCase()
{
    // Reported as skipped, with the reason, where no private Postfix can run.
    if (const QString reason = Postfix::unavailableReason(); !reason.isEmpty())
        QSKIP(qPrintable(reason));
    const QString sink = m_sink.start();
    QVERIFY2(sink.isEmpty(), qPrintable(sink));
    const QString postfix = m_postfix.start(m_sink.port());
    QVERIFY2(postfix.isEmpty(), qPrintable(postfix));
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    m_limitedPlainPort = freeLoopbackPort();
    m_limitedSmtpsPort = freeLoopbackPort();
    const TestCertificate certificate = m_pki.server(TestPki::Server::Good);
    const QString limited = m_limited.startWith(limitsMainCf, limitsListeners,
        { { QStringLiteral("CERT"), certificate.certificatePath },
            { QStringLiteral("KEY"), certificate.keyPath },
            { QStringLiteral("RELAY"), QString::number(m_sink.port()) },
            { QStringLiteral("PLAIN"), QString::number(m_limitedPlainPort) },
            { QStringLiteral("SMTPS"), QString::number(m_limitedSmtpsPort) },
            { QStringLiteral("RECIPIENTS"), QString::number(recipientLimit) },
            { QStringLiteral("SIZE"), QString::number(sizeLimit) } },
        QStringLiteral("127.0.0.1"), m_limitedPlainPort);
    QVERIFY2(limited.isEmpty(), qPrintable(limited));
}

// The instance really holds the rules the client must meet: what the client used to send is
// refused by it.
void PostfixTest::strictRules_refuseABareHeloAddressAndBareLineFeeds()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_postfix.port());
    QVERIFY(socket.waitForConnected(5000));
    // A reply ends with a line whose code is followed by a space.
    static const QRegularExpression lastLine(QStringLiteral("(^|\r\n)\\d{3} [^\r\n]*\r\n$"));
    const auto replyTo = [&socket](const QByteArray &command) {
        if (!command.isEmpty()) {
            socket.write(command);
            socket.waitForBytesWritten(5000);
        }
        QByteArray reply;
        while (!lastLine.match(QString::fromLatin1(reply)).hasMatch()) {
            if (!socket.waitForReadyRead(10000))
                return reply;
            reply += socket.readAll();
        }
        return reply;
    };
    QVERIFY(replyTo({}).startsWith("220 "));
    QVERIFY(replyTo("HELO 127.0.0.1\r\n").startsWith("250 "));
    QVERIFY(replyTo("MAIL FROM:<ann@example.test>\r\n").startsWith("250 "));
    const QByteArray refused = replyTo("RCPT TO:<bob@example.test>\r\n");
    QVERIFY2(refused.startsWith("504 "), refused.constData());
    QVERIFY(replyTo("RSET\r\n").startsWith("250 "));
    QVERIFY(replyTo("HELO [127.0.0.1]\r\n").startsWith("250 "));
    QVERIFY(replyTo("MAIL FROM:<ann@example.test>\r\n").startsWith("250 "));
    QVERIFY(replyTo("RCPT TO:<bob@example.test>\r\n").startsWith("250 "));
    QVERIFY(replyTo("DATA\r\n").startsWith("354 "));
    const QByteArray bareLf = replyTo("Subject: bare\r\n\r\none\ntwo\r\n.\r\n");
    QVERIFY2(bareLf.startsWith("550 "), bareLf.constData());
    replyTo("QUIT\r\n");
    // Nothing of it was relayed.
    QTest::qWait(300);
    QCOMPARE(m_sink.received().size(), 0);
}

void PostfixTest::sendMail_everyRecipientOnceAndBlindCopiesStayBlind()
{
    QTemporaryDir outbox;
    for (const OutboxFile &file : outboxFiles) {
        QFile out(outbox.filePath(QLatin1String(file.name)));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file.text);
    }
    TestWindow window(0, m_postfix.port());
    QVERIFY(window.chooseOutbox(outbox.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QCOMPARE(window.form->smtp().smtpState(), qint32(5));
    QVERIFY2(window.boxes.boxes.isEmpty(),
        qPrintable(window.boxes.boxes.isEmpty() ? QString() : window.boxes.boxes[0].text));

    // Postfix relays on its own time.
    QTRY_VERIFY_WITH_TIMEOUT(deliveries(m_sink.received()) >= 8, 30000);
    QTest::qWait(500); // nothing more may follow
    const QList<SmtpSink::Received> received = m_sink.received();
    QMap<QByteArray, QByteArrayList> recipients;
    for (const SmtpSink::Received &message : received) {
        recipients[message.mailFrom] += message.rcptTo;
        QVERIFY2(!hasBlindCopyLine(message.data), message.data.constData());
    }
    for (auto it = expectedRecipients.begin(); it != expectedRecipients.end(); ++it) {
        QByteArrayList got = recipients.value(it.key());
        QByteArrayList want = it.value();
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        QCOMPARE(got, want);
    }
    QCOMPARE(deliveries(received), 8);
    for (const SmtpSink::Received &message : received) {
        if (message.mailFrom == "hal@example.test")
            QVERIFY(message.data.endsWith("\r\n\r\nTwo blind copies.\r\n\r\n"));
        if (message.mailFrom == "ann@example.test")
            QVERIFY(
                message.data.endsWith("\r\n\r\nA bare\r\nline feed and\r\n.a leading dot\r\n\r\n"));
    }

    // The status box and the log saw every command, the files stayed as they were.
    QFile log(outbox.filePath(QStringLiteral("smtp.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    QVERIFY(logged.contains("HELO [127.0.0.1]\r\n\r\n250 "));
    QVERIFY(logged.contains("MAIL FROM:<carol@example.test>\r\n\r\n250 "));
    for (const char *rcpt : { "jane", "frank", "gina", "ivy", "judy", "kim" })
        QVERIFY(logged.contains(QByteArray("RCPT TO:<") + rcpt + "@example.test>\r\n\r\n250 "));
    for (const OutboxFile &file : outboxFiles) {
        QFile onDisk(outbox.filePath(QLatin1String(file.name)));
        QVERIFY(onDisk.open(QIODevice::ReadOnly));
        QCOMPARE(onDisk.readAll(), file.text);
    }
}

// A file with LF line ends goes out in CR LF: a Postfix that refuses bare newlines takes it.
// A file that looks like mail but cannot be sent is named in the box with the reason.
void PostfixTest::sendMail_lfFileIsTakenAndAMailLikeSkippedFileIsNamed()
{
    m_sink.clear();
    QTemporaryDir outbox;
    const QList<OutboxFile> files = {
        { "1-lf.eml",
            "From: lena@example.test\nTo: mo@example.test\nSubject: LF\n\nWritten\nwith LF.\n" },
        { "2-no-blank-line.eml", "From: lena@example.test\nTo: mo@example.test\nno blank line\n" },
        { "3-note.txt", "A note, no mail.\n" },
    };
    for (const OutboxFile &file : files) {
        QFile out(outbox.filePath(QLatin1String(file.name)));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file.text);
    }
    TestWindow window(0, m_postfix.port());
    QVERIFY(window.chooseOutbox(outbox.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QCOMPARE(window.form->smtp().smtpState(), qint32(5));
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].text,
        QStringLiteral("2-no-blank-line.eml was not sent: no blank line after the header."));

    QTRY_VERIFY_WITH_TIMEOUT(deliveries(m_sink.received()) >= 1, 30000);
    QTest::qWait(500); // nothing more may follow
    const QList<SmtpSink::Received> received = m_sink.received();
    QCOMPARE(received.size(), 1);
    QCOMPARE(received[0].mailFrom, QByteArray("lena@example.test"));
    QCOMPARE(received[0].rcptTo, QByteArrayList({ "mo@example.test" }));
    QVERIFY2(received[0].data.contains(
                 "\r\nFrom: lena@example.test\r\nTo: mo@example.test\r\nSubject: LF\r\n"),
        received[0].data.constData());
    QVERIFY(received[0].data.endsWith("\r\n\r\nWritten\r\nwith LF.\r\n\r\n"));
}

void PostfixTest::limits_everyRecipientOnceAndTheLargeFileNamed_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("smtp://: HELO, one command a reply") << QStringLiteral("smtp");
    QTest::newRow("smtps://: EHLO, PIPELINING and SIZE") << QStringLiteral("smtps");
}

// Postfix with smtpd_recipient_limit and message_size_limit: a file with more recipients than
// a transaction takes reaches each of them exactly once, in as many transactions as it needs;
// a file larger than the limit is named in the box, over smtps:// before any of it is sent
// (Postfix announces the limit with SIZE), over smtp:// with Postfix's refusal after its data.
void PostfixTest::limits_everyRecipientOnceAndTheLargeFileNamed()
{
    QFETCH(QString, scheme);
    m_sink.clear();
    QTemporaryDir outbox;
    const QByteArray big = "From: big@example.test\r\nTo: gus@example.test\r\nSubject: big\r\n\r\n"
        + QByteArray(2 * sizeLimit, 'b') + "\r\n";
    const QList<OutboxFile> files = {
        { "1-many.eml",
            "From: ann@example.test\r\nTo: r1@example.test, r2@example.test, r3@example.test, "
            "r4@example.test\r\nCc: r5@example.test, r6@example.test\r\n"
            "Bcc: r7@example.test, r8@example.test\r\nSubject: many\r\n\r\nEight of them.\r\n" },
        { "2-big.eml", big },
        { "3-small.eml",
            "From: sue@example.test\r\nTo: tom@example.test\r\nSubject: small\r\n\r\nOne.\r\n" },
    };
    for (const OutboxFile &file : files) {
        QFile out(outbox.filePath(QLatin1String(file.name)));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file.text);
    }
    const bool secure = scheme == QLatin1String("smtps");
    TestWindow window(0, 0);
    window.trustCa(m_pki.ca().certificate);
    QVERIFY(window.chooseOutbox(outbox.path()));
    window.setServers(QStringLiteral("pop.example.com"),
        QStringLiteral("%1://127.0.0.1:%2")
            .arg(scheme)
            .arg(secure ? m_limitedSmtpsPort : m_limitedPlainPort));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QCOMPARE(window.boxes.boxes.size(), 1);
    const QString box = window.boxes.boxes[0].text;
    if (secure)
        QCOMPARE(box,
            QStringLiteral("2-big.eml was not sent: it is %1 bytes, larger than the %2 bytes the "
                           "server takes.")
                .arg(big.size() + 2)
                .arg(sizeLimit));
    else
        QCOMPARE(box,
            QStringLiteral("2-big.eml was not sent: the server refused the message after its "
                           "data: 552 5.3.4 Error: message file too big\nThe files stay in "
                           "the outbox, and a new Send Mail sends them again, each to all its "
                           "recipients."));

    QStringList expected;
    for (int i = 1; i <= 8; ++i)
        expected.push_back(QStringLiteral("r%1@example.test many").arg(i));
    expected.push_back(QStringLiteral("tom@example.test small"));
    expected.sort();
    QTRY_VERIFY_WITH_TIMEOUT(deliveries(m_sink.received()) >= expected.size(), 30000);
    QTest::qWait(500); // nothing more may follow
    QCOMPARE(recipientsAndSubjects(m_sink.received()), expected);

    QFile log(outbox.filePath(QStringLiteral("smtp.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    // Three transactions of the first file: three recipients, three, two.
    QCOMPARE(logged.count("MAIL FROM:<ann@example.test>"), 3);
    QVERIFY(logged.contains("452 4.5.3 Error: too many recipients"));
    QCOMPARE(logged.contains("MAIL FROM:<big@example.test>"), !secure);
    QCOMPARE(logged.contains(" SIZE="), secure);
    QVERIFY(!m_limited.log().contains(QLatin1String("improper command pipelining")));
}

QTEST_MAIN(PostfixTest)
#include "tst_postfix.moc"
