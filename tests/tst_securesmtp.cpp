// SPDX-License-Identifier: GPL-3.0-or-later
// The forms of the SMTP server box and the secure session (EHLO, STARTTLS, the login),
// driven by a scripted connection, with the log the status box writes.
#include "files/OutboxListing.h"
#include "net/Connection.h"
#include "net/Secret.h"
#include "net/ServerAddress.h"
#include "outbox/OutboxReader.h"
#include "smtp/SmtpLog.h"
#include "smtp/SmtpSession.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "window/SmtpLogFeed.h"
#include "window/StatusBox.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// Used when the server box holds a bare host name; a scheme brings its own default port or the one
// typed behind the host.
constexpr quint16 sessionPort = 10025; // the session's own port, as the tests give one
// Exactly 60 bytes: 33 for From:, 21 for To:, 2 for the blank line and 4 for the text. The
// expected SIZE further down is worked out from this. The strings below are initialised in the
// order they are written and copy from this one, so it has to stay above them.
const QByteArray message = "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n\r\nHi\r\n";
const QString user = QStringLiteral("alice@example.com");
// The accented letter makes the encoding visible: 11 characters become 12 bytes in UTF-8. In
// plainResponse the literal is split after \xa9 because the c that follows is a hex digit and
// would be read as part of the escape.
const QString password = QStringLiteral("s\u00e9cret word");
// RFC 4616: no authorization identity, NUL, the user name, NUL, the password (UTF-8).
const QByteArray plainResponse = QByteArray(1, '\0') + "alice@example.com" + QByteArray(1, '\0')
    + "s\xc3\xa9"
      "cret word";

// What one message puts on the wire after the greeting and the login. The text already ends with
// CR LF, and the session adds another before the dot, so the data closes with an empty line.
const QByteArray transaction = "MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\n"
                               "DATA\r\n"
    + message + "\r\n.\r\nQUIT\r\n";
// One reply each for MAIL, RCPT, DATA, the end of the data and QUIT, in that order.
const QByteArrayList transactionReplies
    = { "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" };

// A session with everything it needs, built new for each test. The order of the members matters:
// reader and log are given the listing, and the session refers to the connection, the status box,
// the boxes and the reader, so it is declared last. It is therefore also destroyed first, while
// the log it was handed still exists.
struct Harness {
    Harness()
        : reader(listing)
        , log(listing)
        , session(connection, text3, boxes, reader, sessionPort)
    {
        feedSmtpLog(text3, log);
        // As the window wires it: no reply is judged before the log holds what came before it.
        // The log writes on a worker; each event is handled whole, the log's news included,
        // before the server sends more.
        session.setLog(&log);
        // The callback keeps a pointer to this harness, so a harness must stay where it was built
        // and not be copied or moved.
        connection.afterDelivery = [this] { log.settleWrites(); };
        // The file is written before setPath() so that it is there when the folder is listed.
        QFile file(outbox.filePath(QStringLiteral("a.eml")));
        if (file.open(QIODevice::WriteOnly))
            file.write(message);
        file.close();
        (void)listing.setPath(outbox.path());
    }
    // The user name and password are handed over with every form of address, the plain ones
    // included. A test that sees no login on the wire therefore shows that the session chose not
    // to use them.
    void sendMail(const QString &server) { session.SendMail(server, { user, password }); }
    void replies(const QByteArrayList &list)
    {
        // Each element arrives as an event of its own, and the session has reacted to one before
        // the next is sent. To have several replies arrive together, a test joins them into one
        // element.
        for (const QByteArray &reply : list)
            connection.serverSends(reply);
    }
    QByteArray logFile() const
    {
        log.settleWrites(); // what the log's worker was given is in the file
        QFile file(outbox.filePath(QStringLiteral("smtp.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Neither the password nor anything that carries it, in the log or the status box.
    bool credentialsHidden() const
    {
        // The status box shows the same traffic as the file, so both are searched in one go. The
        // forms looked for are the raw password, the whole AUTH PLAIN response, and the base64 of
        // the password and of the user name as AUTH LOGIN sends them.
        const QByteArray logged = logFile() + text3.text();
        return !logged.contains(password.toUtf8()) && !logged.contains(plainResponse.toBase64())
            && !logged.contains(password.toUtf8().toBase64())
            && !logged.contains(user.toUtf8().toBase64());
    }

    // Declared first and so destroyed last: the folder is still there while the log is taken down.
    QTemporaryDir outbox;
    OutboxListing listing;
    OutboxReader reader;
    StatusBox text3;
    // Mutable so that logFile(), which is const, can wait for the pending writes.
    mutable SmtpLog log;
    FakeConnection connection;
    RecordingBoxes boxes;
    SmtpSession session;
};

} // namespace

// No state is kept between tests: each builds its own Harness, and the server's side is played by
// replies(), tlsDone() and raiseError(). The results are read from the bytes on the wire, the
// boxes and the log.
class SecureSmtpTest : public QObject {
    Q_OBJECT
private slots:
    void serverBox_formsConnectAsTheyName_data();
    void serverBox_formsConnectAsTheyName();
    void serverBox_unreadableForm_isRefusedBeforeAnyConnection();
    void credentialWithNul_isRefusedBeforeAnyConnection_data();
    void credentialWithNul_isRefusedBeforeAnyConnection();
    void plainForms_neverLogIn_data();
    void plainForms_neverLogIn();
    void smtps_logsInAndSends_data();
    void smtps_logsInAndSends();
    void smtps_withoutAuthOffered_sendsWithoutLogin();
    void pipelining_groupInOneWrite_repliesInAnyCut_data();
    void pipelining_groupInOneWrite_repliesInAnyCut();
    void pipelining_endOfDataAndNextGroup_inOneWrite_data();
    void pipelining_endOfDataAndNextGroup_inOneWrite();
    void pipelining_dataTakenAfterRefusedSender_nothingDelivered_data();
    void pipelining_dataTakenAfterRefusedSender_nothingDelivered();
    void refusedLogin_boxQuotesTheReplyAndNothingIsSent();
    void submission_startTlsThenEhloAgain();
    void submission_withoutStartTls_noFurtherCommand();
    void submission_bytesBehindTheStartTlsReply_endTheSession_data();
    void submission_bytesBehindTheStartTlsReply_endTheSession();
    void tlsFailure_oneBoxAndTheSessionStops();
    void anyError_endsTheSession_data();
    void anyError_endsTheSession();
    void usualMistake_boxNamesTheFormThatFits_data();
    void usualMistake_boxNamesTheFormThatFits();
    void credentials_wipedWheneverTheSessionEnds_data();
    void credentials_wipedWheneverTheSessionEnds();
    void overwrite_zeroesTheBufferItOwnsAndSparesASharedOne();
};

void SecureSmtpTest::serverBox_formsConnectAsTheyName_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("connect");
    QTest::newRow("host") << QStringLiteral("smtp.example.com")
                          << QStringLiteral("smtp.example.com:10025");
    // Two spaces count as a name and are passed on; the box for a missing name appears for an
    // empty string, which a later test covers.
    QTest::newRow("blank host as typed") << QStringLiteral("  ") << QStringLiteral("  :10025");
    QTest::newRow("smtp") << QStringLiteral("smtp://smtp.example.com:2525")
                          << QStringLiteral("smtp.example.com:2525");
    QTest::newRow("smtps") << QStringLiteral("smtps://smtp.example.com")
                           << QStringLiteral("tls://smtp.example.com:465");
    QTest::newRow("smtps IPv6") << QStringLiteral("smtps://[2001:db8::1]:1465")
                                << QStringLiteral("tls://2001:db8::1:1465");
    QTest::newRow("submission") << QStringLiteral("Submission://smtp.example.com/")
                                << QStringLiteral("smtp.example.com:587");
}

void SecureSmtpTest::serverBox_formsConnectAsTheyName()
{
    QFETCH(QString, server);
    QFETCH(QString, connect);
    Harness h;
    h.sendMail(server);
    // No server answers here: the connection attempt itself is what is checked.
    QCOMPARE(h.connection.connects, QStringList { connect });
    QVERIFY(h.boxes.boxes.isEmpty());
}

void SecureSmtpTest::serverBox_unreadableForm_isRefusedBeforeAnyConnection()
{
    Harness h;
    h.sendMail(QString());
    QCOMPARE(h.boxes.boxes.value(0).text, QStringLiteral("Enter Smtp server name!"));
    // Three addresses that cannot be used: port 0, a scheme for another protocol, and a host with
    // a space in it.
    for (const QString &server : { QStringLiteral("smtps://smtp.example.com:0"),
             QStringLiteral("pop3s://pop.example.com"), QStringLiteral("submission://a b") }) {
        // Emptied on each round, so the count of one box belongs to this address alone.
        h.boxes.boxes.clear();
        h.sendMail(server);
        QCOMPARE(h.boxes.boxes.size(), 1);
        QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
        // The expected text comes from the parser itself. The test shows that the box passes its
        // message on unchanged, and a new wording needs no change here.
        QCOMPARE(h.boxes.boxes[0].text, parseServerAddress(MailProtocol::Smtp, server).error);
    }
    // Neither connect nor abort was called, so the addresses were turned down before the
    // connection was touched.
    QVERIFY(h.connection.connects.isEmpty());
    QCOMPARE(h.connection.abortCount, 0);
}

// NUL is the separator inside the AUTH PLAIN response. The user name "me", NUL, "you" would be
// read there as user "me" with a password that begins with "you". Hence the refusal wherever a
// login may be sent, and none where it will not be.
void SecureSmtpTest::credentialWithNul_isRefusedBeforeAnyConnection_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("refused");
    // A string of one NUL character, joined in with +. Inside a C literal the NUL would end the
    // text early.
    const QString nul(QChar(0));
    const QString smtps = QStringLiteral("smtps://smtp.example.com");
    QTest::newRow("smtps, password")
        << smtps << QStringLiteral("me") << "se" + nul + "cret" << true;
    QTest::newRow("submission, user name")
        << QStringLiteral("submission://smtp.example.com") << "me" + nul + "you"
        << QStringLiteral("secret") << true;
    // No login goes out: nothing to shift.
    QTest::newRow("smtps, no user name") << smtps << QString() << "se" + nul + "cret" << false;
    QTest::newRow("plain form") << QStringLiteral("smtp.example.com") << QStringLiteral("me")
                                << "se" + nul + "cret" << false;
}

void SecureSmtpTest::credentialWithNul_isRefusedBeforeAnyConnection()
{
    QFETCH(QString, server);
    QFETCH(QString, userName);
    QFETCH(QString, password);
    QFETCH(bool, refused);
    Harness h;
    h.session.SendMail(server, { userName, password });
    // Refused means no connection at all; in the other rows the session has to go ahead and
    // connect.
    QCOMPARE(h.connection.connects.isEmpty(), refused);
    if (refused) {
        QCOMPARE(h.boxes.boxes.size(), 1);
        QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
        QCOMPARE(h.boxes.boxes[0].text,
            QStringLiteral("Send Mail logs in with the user name and password of the Download "
                           "Mail frame, and they cannot hold a NUL character."));
    } else {
        QVERIFY(h.boxes.boxes.isEmpty());
    }
}

void SecureSmtpTest::plainForms_neverLogIn_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("host") << QStringLiteral("smtp.example.com");
    QTest::newRow("smtp") << QStringLiteral("smtp://smtp.example.com");
}

void SecureSmtpTest::plainForms_neverLogIn()
{
    QFETCH(QString, server);
    Harness h;
    h.sendMail(server);
    // The second reply answers HELO.
    h.replies({ "220 ready\r\n", "250 hello\r\n" });
    h.replies(transactionReplies);
    // These forms greet with HELO, not EHLO, so the server never lists any extensions. Without
    // that list there is no AUTH, STARTTLS or PIPELINING, although the harness did supply a user
    // name and password.
    QCOMPARE(h.connection.wire, "HELO [127.0.0.1]\r\n" + transaction);
    QVERIFY(h.boxes.boxes.isEmpty());
}

// Each row gives what the server offers and answers, then the login as it must look on the wire
// and as it must look in the log. The two differ exactly where the credentials stand.
void SecureSmtpTest::smtps_logsInAndSends_data()
{
    QTest::addColumn<QByteArray>("ehloReply");
    QTest::addColumn<QByteArrayList>("loginReplies");
    QTest::addColumn<QByteArray>("loginOnTheWire");
    QTest::addColumn<QByteArray>("loginLogged");
    // Empty where EHLO does not offer SIZE. In the row that offers it, the 60 bytes of the message
    // and the 2 of the CR LF before the closing dot make 62.
    QTest::addColumn<QByteArray>("mailParameters"); // after MAIL FROM's address
    const QByteArray plain = "AUTH PLAIN " + plainResponse.toBase64() + "\r\n";
    // The server names LOGIN first, and PLAIN is still the one taken.
    QTest::newRow("PLAIN") << QByteArray("250-tls.test\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n")
                           << QByteArrayList { "235 2.7.0 ok\r\n" } << plain
                           << QByteArray("AUTH PLAIN ****\r\n") << QByteArray();
    // SIZE (RFC 1870): the message's size as it goes, every line end CR LF, the last included.
    QTest::newRow("PLAIN, old form")
        << QByteArray("250-tls.test\r\n250-AUTH=plain\r\n250 SIZE 1000\r\n")
        << QByteArrayList { "235 2.7.0 ok\r\n" } << plain << QByteArray("AUTH PLAIN ****\r\n")
        << QByteArray(" SIZE=62");
    // LOGIN takes three replies: a prompt for the user name, one for the password, then the
    // verdict. Each answer is a line of base64, and each is logged as four asterisks, with the
    // prompts left readable between them. CRAM-MD5 is on offer too and is not used.
    QTest::newRow("LOGIN") << QByteArray("250-tls.test\r\n250 AUTH LOGIN CRAM-MD5\r\n")
                           << QByteArrayList { "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n",
                                  "235 2.7.0 ok\r\n" }
                           << "AUTH LOGIN\r\n" + user.toUtf8().toBase64() + "\r\n"
            + password.toUtf8().toBase64() + "\r\n"
                           << QByteArray("AUTH LOGIN\r\n\r\n334 VXNlcm5hbWU6\r\n\r\n****\r\n\r\n"
                                         "334 UGFzc3dvcmQ6\r\n\r\n****\r\n")
                           << QByteArray();
}

void SecureSmtpTest::smtps_logsInAndSends()
{
    QFETCH(QByteArray, ehloReply);
    QFETCH(QByteArrayList, loginReplies);
    QFETCH(QByteArray, loginOnTheWire);
    QFETCH(QByteArray, loginLogged);
    QFETCH(QByteArray, mailParameters);
    Harness h;
    h.sendMail(QStringLiteral("smtps://smtp.example.com"));
    // For smtps the connection is secure from the start, with no STARTTLS involved.
    QVERIFY(h.connection.secure);
    h.connection.tlsDone(); // before the greeting: nothing to do yet
    // TLS being ready does not make the client speak: it waits for the 220 greeting before it
    // sends EHLO.
    QVERIFY(h.connection.wire.isEmpty());
    h.replies({ "220 tls.test ESMTP\r\n", ehloReply });
    // The replies have to be fed in the order of the dialogue, as each one releases the next
    // command.
    h.replies(loginReplies);
    h.replies(transactionReplies);
    // The usual transaction with the row's parameters set behind the sender's address; an empty
    // value leaves it as it was.
    QByteArray sent = transaction;
    sent.replace("MAIL FROM:<alice@example.com>", "MAIL FROM:<alice@example.com>" + mailParameters);
    QCOMPARE(h.connection.wire, "EHLO [127.0.0.1]\r\n" + loginOnTheWire + sent);
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(!h.session.isActive());
    // The log must show the login in its masked form. The next check then makes sure that the
    // credentials do not appear in some other way.
    QVERIFY2(h.logFile().contains(loginLogged), h.logFile().constData());
    QVERIFY2(h.credentialsHidden(), h.logFile().constData());
}

// A missing AUTH does not stop the session on a secure connection: it moves straight on to MAIL
// FROM and shows no box. A missing STARTTLS, by contrast, ends a submission session.
void SecureSmtpTest::smtps_withoutAuthOffered_sendsWithoutLogin()
{
    Harness h;
    h.sendMail(QStringLiteral("smtps://smtp.example.com"));
    h.replies({ "220 tls.test ESMTP\r\n", "250-tls.test\r\n250 8BITMIME\r\n" });
    h.replies(transactionReplies);
    QCOMPARE(h.connection.wire, "EHLO [127.0.0.1]\r\n" + transaction);
    QVERIFY(h.boxes.boxes.isEmpty());
}

// With pieces of one byte no reply arrives as a full line. The session has to collect the bytes
// and match each finished line to the oldest command still waiting for its answer.
void SecureSmtpTest::pipelining_groupInOneWrite_repliesInAnyCut_data()
{
    QTest::addColumn<int>("pieceSize"); // 0: all the replies in one event
    QTest::newRow("all at once") << 0;
    QTest::newRow("byte by byte") << 1;
    QTest::newRow("in pieces of 7") << 7;
}

// Where EHLO offers PIPELINING, MAIL, RCPT and DATA go in one write before any reply, and
// QUIT right behind the end of data, before its reply; however the replies are cut, the bytes on
// the wire are those of the session without it, and the box and the log tell the same.
void SecureSmtpTest::pipelining_groupInOneWrite_repliesInAnyCut()
{
    QFETCH(int, pieceSize);
    Harness h;
    h.sendMail(QStringLiteral("smtps://smtp.example.com"));
    // No AUTH in the reply, so the group comes right after EHLO, with no login in between.
    h.replies({ "220 tls.test ESMTP\r\n", "250-tls.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n" });
    // The first write was EHLO, so index 1 is the group.
    QCOMPARE(h.connection.sends.value(1),
        QByteArray("MAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"));
    // Nothing further may go out yet: the text of the message has to wait for the 354.
    QCOMPARE(h.connection.sends.size(), 2);
    // The five replies are joined into one block, including those to commands the client has not
    // sent at that point. The row then decides how the block is cut up.
    const QByteArray replies = transactionReplies.join();
    if (pieceSize == 0)
        h.connection.serverSends(replies);
    else
        h.connection.serverSendsInPieces(replies, pieceSize);
    QCOMPARE(h.connection.wire, "EHLO [127.0.0.1]\r\n" + transaction);
    // There is just one message, so QUIT takes the place of a following group and leaves in the
    // same write as the data.
    QCOMPARE(h.connection.sends.last(), message + "\r\n.\r\nQUIT\r\n");
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(!h.session.isActive());
    const QByteArray logged = h.logFile();
    // In the log the three commands stand together, followed by their three replies. Without
    // pipelining each reply would stand below its own command.
    QVERIFY2(logged.contains("MAIL FROM:<alice@example.com>\r\n\r\nRCPT TO:<bob@example.org>"
                             "\r\n\r\nDATA\r\n\r\n250 ok\r\n\r\n250 ok\r\n\r\n354 go\r\n"),
        logged.constData());
    // QUIT comes before "250 queued" here because it was sent before that reply was read.
    QVERIFY2(logged.endsWith("\r\n.\r\n\r\nQUIT\r\n\r\n250 queued\r\n\r\n221 bye\r\n\r\n"),
        logged.constData());
}

// Zero leaves the session's own piece size alone. With 5 the text is read in many small parts, and
// the end of the data must still go out together with the commands that follow it.
void SecureSmtpTest::pipelining_endOfDataAndNextGroup_inOneWrite_data()
{
    QTest::addColumn<int>("pieceSize"); // how much of a message's text is read at a time
    QTest::newRow("the whole text at once") << 0;
    QTest::newRow("in pieces of 5") << 5;
}

// Behind a message's data its end and the next message's group go in the same write as the
// last of the data; the log still holds the data whole, then each command, then the replies.
void SecureSmtpTest::pipelining_endOfDataAndNextGroup_inOneWrite()
{
    QFETCH(int, pieceSize);
    Harness h;
    // Has to be set before sendMail().
    if (pieceSize > 0)
        h.session.setDataPieceSize(pieceSize);
    // The text begins with a dot, so it also shows that stuffing works when the line falls into
    // different pieces.
    const QByteArray second = "From: carol@example.com\r\nTo: dave@example.org\r\n\r\n.Yo\r\n";
    QFile file(h.outbox.filePath(QStringLiteral("b.eml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(second), second.size());
    file.close();
    // The harness listed the folder when it held a.eml alone. The path is set again so that b.eml
    // is taken in as the second message.
    QVERIFY(!h.listing.setPath(h.outbox.path()));
    h.sendMail(QStringLiteral("smtps://smtp.example.com"));
    // The three replies to the first group come in one event. The 354 among them releases the
    // first message.
    h.replies({ "220 tls.test ESMTP\r\n", "250-tls.test\r\n250 PIPELINING\r\n",
        "250 ok\r\n250 ok\r\n354 go\r\n" });
    // Its line that begins with a dot is stuffed.
    const QByteArray secondData
        = "From: carol@example.com\r\nTo: dave@example.org\r\n\r\n..Yo\r\n\r\n.\r\n";
    // The group for the second message must go out while the reply to the first one's data is
    // still to come.
    const QByteArray secondGroup
        = "MAIL FROM:<carol@example.com>\r\nRCPT TO:<dave@example.org>\r\nDATA\r\n";
    // Holds for both piece sizes: the last write ends with the closing dot and the next group,
    // whatever part of the text came before it.
    QVERIFY2(h.connection.sends.last().endsWith("\r\n.\r\n" + secondGroup),
        h.connection.sends.last().constData());
    // If the text is read in one piece, that single write holds the first message from start to
    // end as well.
    if (pieceSize == 0)
        QCOMPARE(h.connection.sends.last(), message + "\r\n.\r\n" + secondGroup);
    // "250 queued" settles the first message, and the other three replies answer the second group.
    // Taken out of step, the 354 would be credited to the wrong command.
    h.replies({ "250 queued\r\n250 ok\r\n250 ok\r\n354 go\r\n" });
    // No third message follows, so QUIT goes out behind the second one's data.
    QVERIFY2(h.connection.sends.last().endsWith("\r\n.\r\nQUIT\r\n"),
        h.connection.sends.last().constData());
    if (pieceSize == 0)
        QCOMPARE(h.connection.sends.last(), secondData + "QUIT\r\n");
    h.replies({ "250 queued\r\n221 bye\r\n" });
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(!h.session.isActive());
    // Taken together, the bytes are the same for both piece sizes; just the division into writes
    // differs.
    QCOMPARE(h.connection.wire,
        "EHLO [127.0.0.1]\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\n"
            + message + "\r\n.\r\n" + secondGroup + secondData + "QUIT\r\n");
    // The first message's text stands unbroken in the log, then the second group, then the reply
    // to the first message.
    const QByteArray logged = h.logFile();
    QVERIFY2(logged.contains("354 go\r\n\r\n" + message
                 + "\r\n.\r\n\r\nMAIL FROM:<carol@"
                   "example.com>\r\n\r\nRCPT TO:<dave@example.org>\r\n\r\nDATA\r\n\r\n"
                   "250 queued\r\n"),
        logged.constData());
}

// Once DATA has been pipelined it cannot be taken back. If the server refuses the sender and still
// answers 354, it is waiting for text. The rows separate the two ways out by the reply to RCPT.
void SecureSmtpTest::pipelining_dataTakenAfterRefusedSender_nothingDelivered_data()
{
    QTest::addColumn<QByteArray>("rcptReply");
    // Empty in the row where the connection is cut, as nothing may follow DATA there.
    QTest::addColumn<QByteArray>("afterDataOnTheWire");
    // RFC 2920, section 3.1: a DATA taken without a recipient gets a lone end of data.
    QTest::newRow("recipient refused as well")
        << QByteArray("503 5.5.1 need MAIL\r\n") << QByteArray(".\r\nQUIT\r\n");
    // A server that took the recipient would deliver even that: the connection is broken off.
    QTest::newRow("recipient taken all the same") << QByteArray("250 ok\r\n") << QByteArray();
}

void SecureSmtpTest::pipelining_dataTakenAfterRefusedSender_nothingDelivered()
{
    QFETCH(QByteArray, rcptReply);
    QFETCH(QByteArray, afterDataOnTheWire);
    Harness h;
    h.sendMail(QStringLiteral("smtps://smtp.example.com"));
    // Taken after the start, so that the comparison below counts just the aborts the replies bring
    // about.
    const int abortsAtStart = h.connection.abortCount;
    h.replies({ "220 tls.test ESMTP\r\n", "250-tls.test\r\n250 PIPELINING\r\n" });
    // Three separate events: MAIL refused, the row's answer to RCPT, then DATA accepted. What to
    // do is known for certain once the 354 is in.
    h.replies({ "550 5.7.1 sender refused\r\n", rcptReply, "354 go\r\n" });
    // These replies belong to the lone dot and to QUIT, which are sent in the first row alone.
    if (!afterDataOnTheWire.isEmpty())
        h.replies({ "554 5.5.1 no valid recipients\r\n", "221 bye\r\n" });
    // The message text appears in neither row.
    QCOMPARE(h.connection.wire,
        "EHLO [127.0.0.1]\r\nMAIL FROM:<alice@example.com>\r\nRCPT TO:<bob@example.org>\r\n"
        "DATA\r\n"
            + afterDataOnTheWire);
    // Abort and lone dot exclude each other: an abort is expected exactly where nothing follows
    // DATA.
    QCOMPARE(h.connection.abortCount > abortsAtStart, afterDataOnTheWire.isEmpty());
    QVERIFY(!h.session.isActive());
    // One box, and it quotes the refusal of the sender, which is the cause. The 503 and 554 that
    // come later are just its consequences and get no box of their own.
    QCOMPARE(h.boxes.boxes.size(), 1);
    QVERIFY2(h.boxes.boxes[0].text.contains(QLatin1String("550 5.7.1 sender refused")),
        qPrintable(h.boxes.boxes[0].text));
}

void SecureSmtpTest::refusedLogin_boxQuotesTheReplyAndNothingIsSent()
{
    Harness h;
    h.sendMail(QStringLiteral("smtps://smtp.example.com"));
    h.replies({ "220 tls.test ESMTP\r\n", "250-tls.test\r\n250 AUTH PLAIN\r\n",
        "535 5.7.8 Error: authentication failed\r\n" });
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    // The address appears with port 465 although none was typed, so the box names the place that
    // was really contacted.
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Send Mail: smtps://smtp.example.com:465: The server refused the login, "
                       "so nothing was sent: 535 5.7.8 Error: authentication failed\r\n"
                       "Send Mail logs in with the user name and password of the Download Mail "
                       "frame."));
    // The server is still there after a refused login, so the session takes its leave with QUIT
    // and ends when the 221 arrives.
    QVERIFY(h.connection.wire.endsWith("\r\nQUIT\r\n"));
    QVERIFY(!h.connection.wire.contains("MAIL FROM"));
    h.replies({ "221 bye\r\n" });
    QVERIFY(!h.session.isActive());
    // The orderly goodbye must not add a second box.
    QCOMPARE(h.boxes.boxes.size(), 1);
    QVERIFY(h.credentialsHidden());
}

void SecureSmtpTest::submission_startTlsThenEhloAgain()
{
    Harness h;
    h.sendMail(QStringLiteral("submission://smtp.example.com"));
    // Plain at first: this form is secured by a command within the session.
    QVERIFY(!h.connection.secure);
    h.replies({ "220 plain greeting\r\n",
        "250-tls.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n", // what is learnt before TLS ...
        "220 2.0.0 Ready to start TLS\r\n" });
    // The 220 to STARTTLS starts the handshake; nothing else in the dialogue does.
    QCOMPARE(h.connection.startTlsCount, 1);
    QVERIFY(h.connection.secure);
    // In this state the session waits for the connection to report that TLS is up. The fake does
    // so when tlsDone() is called.
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingTls));
    QVERIFY(h.connection.wire.endsWith(FakeConnection::startTlsMark)); // nothing until secured
    h.connection.tlsDone();
    // There is no new greeting after STARTTLS, so the first reply here already answers the second
    // EHLO.
    h.replies({ "250-tls.test\r\n250 AUTH PLAIN\r\n", "235 ok\r\n" }); // ... is asked again
    h.replies(transactionReplies);
    // The mark shows where in the stream TLS began. Before it the server offered LOGIN, after it
    // PLAIN, and the login uses PLAIN. This proves that the first list was dropped and not carried
    // over.
    QCOMPARE(h.connection.wire,
        "EHLO [127.0.0.1]\r\nSTARTTLS\r\n" + FakeConnection::startTlsMark
            + "EHLO [127.0.0.1]\r\nAUTH PLAIN " + plainResponse.toBase64() + "\r\n" + transaction);
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(h.credentialsHidden());
}

void SecureSmtpTest::submission_withoutStartTls_noFurtherCommand()
{
    Harness h;
    h.sendMail(QStringLiteral("submission://smtp.example.com"));
    // AUTH is offered here in plain text, which would be enough to log in. The session does not
    // take it up.
    h.replies({ "220 plain greeting\r\n", "250-tls.test\r\n250 AUTH PLAIN LOGIN\r\n" });
    // The wire ends with EHLO: no login, no mail and no QUIT either.
    QCOMPARE(h.connection.wire, QByteArray("EHLO [127.0.0.1]\r\n"));
    QCOMPARE(h.connection.startTlsCount, 0);
    QVERIFY(!h.connection.open);
    QVERIFY(!h.session.isActive());
    QVERIFY(refusedBeforeTheLogin(h.boxes, QStringLiteral("does not offer STARTTLS")));
}

// Two moments at which unencrypted bytes can slip in: in the same read as the 220, or in a later
// one before the handshake is finished. Both have to be noticed.
void SecureSmtpTest::submission_bytesBehindTheStartTlsReply_endTheSession_data()
{
    QTest::addColumn<bool>("sameEvent");
    QTest::newRow("behind the reply") << true;
    QTest::newRow("during the handshake") << false;
}

void SecureSmtpTest::submission_bytesBehindTheStartTlsReply_endTheSession()
{
    QFETCH(bool, sameEvent);
    Harness h;
    h.sendMail(QStringLiteral("submission://smtp.example.com"));
    h.replies({ "220 plain greeting\r\n", "250-tls.test\r\n250 STARTTLS\r\n" });
    // Shaped like a proper reply to EHLO, so a session that let it through would carry on as if
    // the secured server had answered.
    const QByteArray forged = "250-tls.test\r\n250 8BITMIME\r\n";
    if (sameEvent) {
        h.replies({ "220 2.0.0 Ready to start TLS\r\n" + forged });
        // The surplus bytes are noticed before the handshake is begun.
        QCOMPARE(h.connection.startTlsCount, 0);
    } else {
        h.replies({ "220 2.0.0 Ready to start TLS\r\n", forged });
        // By now the session should be over, and the late news that TLS is up must not bring it
        // back to life.
        h.connection.tlsDone();
    }
    QVERIFY(refusedBeforeTheLogin(h.boxes, QStringLiteral("forged")));
    QVERIFY(!h.session.isActive());
    QVERIFY(!h.connection.open);
    QVERIFY(!h.connection.wire.contains("MAIL FROM"));
    // The one EHLO is that from before STARTTLS; the second was never sent.
    QCOMPARE(h.connection.wire.count("EHLO"), 1);
}

void SecureSmtpTest::tlsFailure_oneBoxAndTheSessionStops()
{
    Harness h;
    h.sendMail(QStringLiteral("smtps://smtp.example.com"));
    // The detail has two lines, a reason and some advice, so that the test can see where the
    // session puts its own sentence.
    h.connection.raiseError(
        SocketErrorNumber::CertificateRefused, QStringLiteral("why.\r\nadvice"));
    // A second error reported after the first finds the session already over and adds no box.
    h.connection.raiseError(SocketErrorNumber::ClosedByServer, QStringLiteral("closed"));
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    // The replace() builds the expected text: "why." becomes "why. Nothing was sent.", so the
    // sentence goes behind the reason and ahead of the advice on the next line.
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #10202\r\nSend Mail: smtps://smtp.example.com:465: why.\r\n"
                       "advice")
            .replace(QLatin1String("why."), QLatin1String("why. Nothing was sent.")));
    // The error came before any greeting, so not even EHLO was sent.
    QVERIFY(h.connection.wire.isEmpty());
}

// Two rows for each error number: a plain session that has been greeted, and an smtps one that is
// still connecting. Between them they cover an error before and after the first reply.
void SecureSmtpTest::anyError_endsTheSession_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("named"); // the job and the server, as the box names them
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    for (const qint16 number : everySocketErrorNumber()) {
        QTest::addRow("host, greeted, %d", number)
            << QStringLiteral("smtp.example.com")
            << QStringLiteral("Send Mail: smtp.example.com:%1").arg(sessionPort) << true << number;
        QTest::addRow("smtps, connecting, %d", number)
            << QStringLiteral("smtps://smtp.example.com")
            << QStringLiteral("Send Mail: smtps://smtp.example.com:465") << false << number;
    }
}

// An error ends the connection, so it ends the session: one box, and the session inactive.
void SecureSmtpTest::anyError_endsTheSession()
{
    QFETCH(QString, server);
    QFETCH(QString, named);
    QFETCH(bool, greeted);
    QFETCH(qint16, number);
    Harness h;
    h.sendMail(server);
    // With the greeting in, the session has sent HELO and is waiting for the answer when the error
    // strikes.
    if (greeted)
        h.replies({ "220 ready\r\n" });
    h.connection.raiseError(number, QStringLiteral("why"));
    QVERIFY(!h.session.isActive());
    // -1 is how the fake shows that no reply timeout is running any more. One left running could
    // fire into a session that has ended.
    QCOMPARE(h.connection.waitingMs, -1);
    // The number of boxes is left open, because a session that was greeted can show a second one.
    // The first must be the error itself.
    QVERIFY(!h.boxes.boxes.isEmpty());
    QVERIFY2(h.boxes.boxes[0].text.startsWith(
                 QStringLiteral("Winsock Error: #%1\r\n%2: why").arg(number).arg(named)),
        qPrintable(h.boxes.boxes[0].text));
    // The session is over: a new click starts afresh.
    const QByteArray wire = h.connection.wire;
    // A reply that comes after the end must not draw another command: the wire has to stay exactly
    // as it was.
    h.replies({ "250 late\r\n" });
    QCOMPARE(h.connection.wire, wire);
}

// Each row pairs a form of address with a port and an error. The box gives advice where the two do
// not suit each other, and the rows without advice mark its limits.
void SecureSmtpTest::usualMistake_boxNamesTheFormThatFits_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("named"); // the server as the box names it
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<int>("greetingWaitMs");
    QTest::addColumn<QString>("box");
    namespace N = SocketErrorNumber;
    // The wait for a greeting where nothing suggests that the port is the wrong one.
    const int fiveMinutes = SmtpSession::defaultReplyTimeoutMs;
    // Added for smtps and submission, the forms that log in. The plain rows do without it, since
    // there is no login to end before.
    const QString nothingSent
        = QStringLiteral("\r\nNothing was sent: the session ended before the login.");
    const QString smtpsPort
        = QStringLiteral("; smtps:// needs a port that begins with TLS, usually 465.");
    // The port decides what is suggested. 587 and 25 each have one fitting form, named without a
    // port because that is its default.
    QTest::newRow("smtps:// to 587")
        << QStringLiteral("smtps://smtp.example.com:587")
        << QStringLiteral("smtps://smtp.example.com:587") << false << N::ServerNotTls << fiveMinutes
        << "why" + nothingSent
            + "\r\nPort 587 wants submission://smtp.example.com, which begins in plain text and "
              "then requires STARTTLS"
            + smtpsPort;
    QTest::newRow("smtps:// to 25")
        << QStringLiteral("smtps://smtp.example.com:25")
        << QStringLiteral("smtps://smtp.example.com:25") << false << N::ServerNotTls << fiveMinutes
        << "why" + nothingSent
            + "\r\nPort 25 wants smtp://smtp.example.com, which sends in plain text without a "
              "login"
            + smtpsPort;
    // A port with no fixed meaning gets both suggestions. They have to repeat the port and keep
    // the brackets of the IPv6 address, so that they can be typed in as shown.
    QTest::newRow("smtps:// to another port")
        << QStringLiteral("smtps://[2001:db8::1]:2525")
        << QStringLiteral("smtps://[2001:db8::1]:2525") << false << N::ServerNotTls << fiveMinutes
        << "why" + nothingSent
            + "\r\nThat port may want submission://[2001:db8::1]:2525, which begins in plain "
              "text and then requires STARTTLS, or smtp://[2001:db8::1]:2525, which sends in "
              "plain text without a login"
            + smtpsPort;
    const QString silent465 = QStringLiteral("\r\nPort 465 begins with TLS, and its server waits "
                                             "in silence for the client to begin: write "
                                             "smtps://smtp.example.com.");
    // On 465 the server waits for the client to start TLS, while these forms wait for the server
    // to greet: neither would speak. The shorter wait keeps the user from sitting through the full
    // timeout.
    QTest::newRow("submission:// to 465, no greeting")
        << QStringLiteral("submission://smtp.example.com:465")
        << QStringLiteral("submission://smtp.example.com:465") << false << N::TimedOut
        << implicitTlsPortGreetingTimeoutMs << "why" + nothingSent + silent465;
    QTest::newRow("smtp:// to 465, no greeting")
        << QStringLiteral("smtp://smtp.example.com:465")
        << QStringLiteral("smtp://smtp.example.com:465") << false << N::TimedOut
        << implicitTlsPortGreetingTimeoutMs << "why" + silent465;
    // A greeting has arrived, so this server does speak plain text on 465. The silence that
    // follows has another cause, and the advice would be wrong.
    QTest::newRow("smtp:// to 465, greeted, then silent")
        << QStringLiteral("smtp://smtp.example.com:465")
        << QStringLiteral("smtp://smtp.example.com:465") << true << N::TimedOut
        << implicitTlsPortGreetingTimeoutMs << QStringLiteral("why");
    // The form fits the port, so the wait is the normal one and no advice is given. The row after
    // this one does the same for submission on 587.
    QTest::newRow("smtps:// to 465, no greeting")
        << QStringLiteral("smtps://smtp.example.com")
        << QStringLiteral("smtps://smtp.example.com:465") << false << N::TimedOut << fiveMinutes
        << "why" + nothingSent;
    QTest::newRow("submission:// to 587, no greeting")
        << QStringLiteral("submission://smtp.example.com")
        << QStringLiteral("submission://smtp.example.com:587") << false << N::TimedOut
        << fiveMinutes << "why" + nothingSent;
    // This error number leads to advice for smtps alone; with a plain form the box keeps to the
    // error.
    QTest::newRow("plain text on the plain form")
        << QStringLiteral("smtp://smtp.example.com:587")
        << QStringLiteral("smtp://smtp.example.com:587") << false << N::ServerNotTls << fiveMinutes
        << QStringLiteral("why");
}

void SecureSmtpTest::usualMistake_boxNamesTheFormThatFits()
{
    QFETCH(QString, server);
    QFETCH(QString, named);
    QFETCH(bool, greeted);
    QFETCH(qint16, number);
    QFETCH(int, greetingWaitMs);
    QFETCH(QString, box);
    Harness h;
    h.sendMail(server);
    // Read straight after the start, when the greeting is what the session is waiting for. Later
    // replies would bring other waits.
    QCOMPARE(h.connection.waitingMs, greetingWaitMs);
    if (greeted)
        h.replies({ "220 ready\r\n" });
    h.connection.raiseError(number, QStringLiteral("why"));
    // The expected text is put together from the common first part and the row's own ending, so
    // the comparison covers the box to its last character.
    QCOMPARE(h.boxes.boxes.value(0).text,
        QStringLiteral("Winsock Error: #%1\r\nSend Mail: %2: ").arg(number).arg(named) + box);
    // Ended before the login, or before the greeting: no box lists the file as not tried.
    QCOMPARE(h.boxes.boxes.size(), greeted ? 2 : 1);
}

// One row for each kind of ending: delivery with and without a login, a refused login, a lost
// connection, a missing STARTTLS, and failures before the first reply. Each may take a different
// path through the session, and the credentials must be gone after all of them.
void SecureSmtpTest::credentials_wipedWheneverTheSessionEnds_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<qint16>("error"); // raised after the replies; 0 for none
    const QByteArray greeting = "220 tls.test ESMTP\r\n";
    QTest::newRow("delivered after AUTH PLAIN")
        << QStringLiteral("smtps://smtp.example.com")
        << QByteArrayList { greeting, "250-tls.test\r\n250 AUTH PLAIN\r\n", "235 ok\r\n" }
            + transactionReplies
        << qint16(0);
    // The EHLO reply has one line and offers nothing, so the password is never needed and still
    // has to be wiped.
    QTest::newRow("delivered without a login")
        << QStringLiteral("smtps://smtp.example.com")
        << QByteArrayList { greeting, "250 tls.test\r\n" } + transactionReplies << qint16(0);
    QTest::newRow("plain form, delivered")
        << QStringLiteral("smtp.example.com")
        << QByteArrayList { greeting, "250 hello\r\n" } + transactionReplies << qint16(0);
    QTest::newRow("login refused")
        << QStringLiteral("smtps://smtp.example.com")
        << QByteArrayList { greeting, "250-tls.test\r\n250 AUTH PLAIN\r\n", "535 no\r\n",
               "221 bye\r\n" }
        << qint16(0);
    // The hardest moment: the user name has been asked for and answered, and the password is still
    // being kept for the next prompt.
    QTest::newRow("hang-up between the AUTH LOGIN prompts")
        << QStringLiteral("smtps://smtp.example.com")
        << QByteArrayList { greeting, "250-tls.test\r\n250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n" }
        << SocketErrorNumber::ClosedByServer;
    QTest::newRow("no STARTTLS offered")
        << QStringLiteral("submission://smtp.example.com")
        << QByteArrayList { greeting, "250 plain.test\r\n" } << qint16(0);
    // No replies at all: the error strikes while the session is still connecting.
    QTest::newRow("refused connection")
        << QStringLiteral("submission://smtp.example.com") << QByteArrayList {}
        << SocketErrorNumber::ConnectionRefused;
    QTest::newRow("certificate refused")
        << QStringLiteral("smtps://smtp.example.com") << QByteArrayList {}
        << SocketErrorNumber::CertificateRefused;
}

void SecureSmtpTest::credentials_wipedWheneverTheSessionEnds()
{
    QFETCH(QString, server);
    QFETCH(QByteArrayList, replies);
    QFETCH(qint16, error);
    Harness h;
    h.sendMail(server);
    // Checked first so that the last line means something. The credentials are held even for the
    // plain form, so finding none at the end shows that they were removed.
    QVERIFY(h.session.holdsCredentials());
    h.replies(replies);
    // The error comes after the replies, so it strikes at the point in the dialogue which the row
    // has led up to.
    if (error != 0)
        h.connection.raiseError(error, QStringLiteral("why"));
    QVERIFY(!h.session.isActive());
    QVERIFY(!h.session.holdsCredentials());
}

// What the sessions' wipe() relies on: the bytes of a buffer held alone are zeroed where
// they lie; a shared buffer is left as it is for its other holder.
void SecureSmtpTest::overwrite_zeroesTheBufferItOwnsAndSparesASharedOne()
{
    // toUtf8() makes a new array with no other holder, which is the condition for zeroing in
    // place.
    QByteArray owned = password.toUtf8();
    // constData() does not detach, so looking at the address leaves the buffer where it is.
    const char *const where = owned.constData();
    overwrite(owned);
    // The same address as before: had the array moved to a new buffer, the password would still
    // stand in the old one.
    QCOMPARE(owned.constData(), where);
    // The size stays the same, here 12 zero bytes; overwrite() clears the contents and does not
    // shorten the array.
    QCOMPARE(owned, QByteArray(password.toUtf8().size(), '\0'));

    QByteArray mine = password.toUtf8();
    // Copying a QByteArray copies no bytes: both now point to one buffer, and writing through it
    // directly would change the two of them.
    const QByteArray theirs = mine; // as the socket's queue may hold a large write
    overwrite(mine);
    QCOMPARE(theirs, password.toUtf8());
    // wipe() goes one step further than overwrite() and leaves the array empty, also when the
    // buffer is shared.
    wipe(mine);
    QVERIFY(mine.isEmpty());
    QCOMPARE(theirs, password.toUtf8());
}

// StatusBox comes from the window code, so an application object has to exist before a Harness is
// built; QTEST_MAIN creates it.
QTEST_MAIN(SecureSmtpTest)
#include "tst_securesmtp.moc"
