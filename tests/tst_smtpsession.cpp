// SPDX-License-Identifier: GPL-3.0-or-later
// The SMTP send session and its log, driven by a scripted connection.
#include "files/OutboxListing.h"
#include "net/SocketFailure.h"
#include "outbox/OutboxReader.h"
#include "smtp/HelloName.h"
#include "smtp/SmtpLog.h"
#include "smtp/SmtpSession.h"
#include "smtp/Transparency.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "window/SmtpLogFeed.h"
#include "window/StatusBox.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

const QByteArray fileA
    = "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n\r\nHello Bob\r\n";
const QByteArray fileB
    = "From: carol@example.com\r\nTo: Dave <dave@example.org>\r\n\r\n.hidden dot\r\nend";

// The last line of every report of files that a new Send Mail would send again.
const QString sentAgain = QStringLiteral("\nThe files stay in the outbox, and a new Send Mail "
                                         "sends them again, each to all its recipients.");
// ... where some recipients have, or may have, a file already.
const QString sentAgainToSome
    = QStringLiteral("\nThe files stay in the outbox, and a new Send Mail sends them again, "
                     "each to all its recipients, also to those that already have it.");

// Records every box with what the status box held and whether the session was still running
// when it was shown: a box shown after the session's last handler sees the final text.
class WatchingBoxes final : public MessageBoxes {
public:
    explicit WatchingBoxes(const StatusBox &status)
        : m_status(status)
    {
    }
    void show(BoxIcon icon, const QString &text, const QString &title) override
    {
        boxes.push_back({ icon, text, title, monotonicNs() });
        statusWhenShown.push_back(m_status.text());
    }
    QList<ShownBox> boxes;
    QByteArrayList statusWhenShown;

private:
    const StatusBox &m_status;
};

struct Harness {
    Harness()
        : reader(listing)
        , log(listing)
        , boxes(text3)
        , session(connection, text3, boxes, reader)
    {
        feedSmtpLog(text3, log);
        QObject::connect(&log, &SmtpLog::appendFailed, &session,
            [this](const FileError &e) { session.reportFailure(e.description); });
    }

    void put(const char *name, const QByteArray &bytes)
    {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    void list() { QVERIFY(!listing.setPath(outbox.path())); }

    QByteArray logFile() const
    {
        QFile file(outbox.filePath(QStringLiteral("smtp.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Answers every command the way a server that accepts everything would.
    void reply(const QByteArray &bytes, int pieceSize = 0)
    {
        if (pieceSize > 0)
            connection.serverSendsInPieces(bytes, pieceSize);
        else
            connection.serverSends(bytes);
        states.push_back(session.smtpState());
    }

    QTemporaryDir outbox;
    OutboxListing listing;
    OutboxReader reader;
    StatusBox text3;
    SmtpLog log;
    FakeConnection connection;
    WatchingBoxes boxes;
    SmtpSession session;
    QList<qint32> states;

    void replies(const QByteArrayList &all)
    {
        for (const QByteArray &one : all)
            reply(one);
    }
    // The one box that says what was not delivered.
    QString reportBox() const
    {
        for (const ShownBox &box : boxes.boxes) {
            if (box.icon == BoxIcon::Exclamation)
                return box.text;
        }
        return {};
    }
};

} // namespace

class SmtpSessionTest : public QObject {
    Q_OBJECT
private slots:
    void twoFiles_data();
    void twoFiles();
    void noSendableFile_helloThenQuit();
    void mailLikeFilesPassedOver_areNamedWithTheReason();
    void refusedGreeting_quitsWithoutHello();
    void refusedSender_quits();
    void refusedData_resetsAndGoesOn();
    void multiLineReply_isOneReply();
    void transparency_data();
    void transparency();
    void sendMailMidSession_startsOverFromTheFirstFile();
    void emptyServerName_touchesNothing();
    void blankServerName_isTried();
    void log_holdsTheWholeExchange();
    void log_secondSendAppends();
    void log_thatCannotBeWritten_showsOneBoxAndMailStillGoes();
    void sendFailure_showsOneBoxAfterTheHandler();
    void endlessReply_isRefused();
    void socketError_showsTheWinsockBox();
    void repliesWaitWithTimeouts();

    void helloName_data();
    void helloName();
    void recipients_oneRcptEachAndNoBccInTheData();
    void refusedRecipientAmongThree_boxAfterTheLastHandler();
    void everyRecipientRefused_resetWithoutData();
    void reply_judgedByItsFirstThreeCharacters_data();
    void reply_judgedByItsFirstThreeCharacters();
    void endOfDataReply_judgedByItsFirstThreeCharacters_data();
    void endOfDataReply_judgedByItsFirstThreeCharacters();
    void mailRefusedMidOutbox_namesTheFileAndTheFilesNotTried();
    void headerParameters_neverReachTheWire();
    void noUsableRecipient_fileIsNamedAndPassedOver();
    void refusedGreeting_boxQuotesIt_data();
    void refusedGreeting_boxQuotesIt();
    void largeOutbox_boxNamesEveryFile();
    void hugeOutbox_boxStaysBounded();
    void manyRecipients_smtpLogNamedOnlyWhereItHoldsThem();
    void refusedHello_quitsAndOneBoxNamesEveryFile_data();
    void refusedHello_quitsAndOneBoxNamesEveryFile();
    void refusedThenHungUp_oneBox_data();
    void refusedThenHungUp_oneBox();
    void socketError_boxNamesTheJobAndTheServer_data();
    void socketError_boxNamesTheJobAndTheServer();
    void connectionLost_namesTheOpenFileAndTheRest_data();
    void connectionLost_namesTheOpenFileAndTheRest();

    void dataInPieces_data();
    void dataInPieces();
    void dataInPieces_fileChanged_data();
    void dataInPieces_fileChanged();
    void replyDuringData_isTakenAfterTheData();
    void sendMailDuringData_endsTheLogEntryAndStartsOver();
};

void SmtpSessionTest::twoFiles_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("whole replies") << 0;
    QTest::newRow("single bytes") << 1;
}

void SmtpSessionTest::twoFiles()
{
    QFETCH(int, pieceSize);
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.txt", fileB);
    h.put("c.eml", "not sendable");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    QCOMPARE(h.connection.connects, QStringList({ "smtp.test:25" }));
    h.states.push_back(h.session.smtpState());
    for (const char *reply : { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
             "354 go\r\n", "250 queued\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
             "250 queued\r\n", "221 bye\r\n" })
        h.reply(reply, pieceSize);
    QCOMPARE(h.states, QList<qint32>({ 0, 1, 2, 3, 4, 1, 2, 3, 4, 1, 5, 5 }));
    const QByteArray expected = "HELO [127.0.0.1]\r\n"
                                "MAIL FROM:<alice@example.com>\r\n"
                                "RCPT TO:<bob@example.org>\r\n"
                                "DATA\r\n"
        + fileA
        + "\r\n.\r\n"
          "MAIL FROM:<carol@example.com>\r\n"
          "RCPT TO:<dave@example.org>\r\n"
          "DATA\r\n"
          "From: carol@example.com\r\nTo: Dave <dave@example.org>\r\n\r\n"
          "..hidden dot\r\nend\r\n.\r\n"
          "QUIT\r\n";
    QCOMPARE(h.connection.wire, expected);
    QCOMPARE(h.connection.abortCount, 1);
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.text3.text(), QByteArray("221 bye\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
}

void SmtpSessionTest::noSendableFile_helloThenQuit()
{
    Harness h;
    h.put("x.eml", "no blank line");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    h.reply("250 hello\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO [127.0.0.1]\r\nQUIT\r\n"));
    h.reply("221 bye\r\n");
    QCOMPARE(h.text3.text(), QByteArray("221 bye\r\n"));
    QCOMPARE(h.session.smtpState(), qint32(5));
}

void SmtpSessionTest::refusedGreeting_quitsWithoutHello()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("554 go away\r\n");
    QCOMPARE(h.connection.wire, QByteArray("QUIT\r\n"));
    QCOMPARE(h.session.smtpState(), qint32(5));
}

void SmtpSessionTest::refusedSender_quits()
{
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", fileB);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    h.reply("250 hello\r\n");
    h.reply("553 sender refused\r\n");
    QCOMPARE(h.connection.wire,
        QByteArray("HELO [127.0.0.1]\r\nMAIL FROM:<alice@example.com>\r\nQUIT\r\n"));
}

void SmtpSessionTest::refusedData_resetsAndGoesOn()
{
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", fileB);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    for (const char *reply : { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
             "452 no room\r\n", "250 reset\r\n" })
        h.reply(reply);
    QCOMPARE(h.connection.wire,
        QByteArray("HELO [127.0.0.1]\r\nMAIL FROM:<alice@example.com>\r\n"
                   "RCPT TO:<bob@example.org>\r\nDATA\r\nRSET\r\n"
                   "MAIL FROM:<carol@example.com>\r\n"));
    QCOMPARE(h.session.smtpState(), qint32(2));
}

void SmtpSessionTest::multiLineReply_isOneReply()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.connection.serverSends("220-first line\r\n220-");
    QVERIFY(h.connection.wire.isEmpty());
    h.connection.serverSends("second\r\n220 last\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO [127.0.0.1]\r\n"));
    h.connection.serverSends("250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO [127.0.0.1]\r\nQUIT\r\n"));
    // The whole reply was logged as one entry.
    QVERIFY(h.logFile().contains("250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n\r\n"));
    QVERIFY(h.logFile().contains("220-first line\r\n220-second\r\n220 last\r\n\r\n"));
}

void SmtpSessionTest::transparency_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("plain") << QByteArray("a\r\nb") << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("ends in CR LF") << QByteArray("a\r\n") << QByteArray("a\r\n\r\n.\r\n");
    QTest::newRow("lone dot") << QByteArray("a\r\n.\r\nb") << QByteArray("a\r\n..\r\nb\r\n.\r\n");
    QTest::newRow("two dots") << QByteArray("..\r\n") << QByteArray("...\r\n\r\n.\r\n");
    QTest::newRow("first line") << QByteArray(".start") << QByteArray("..start\r\n.\r\n");
    QTest::newRow("bare LF") << QByteArray("a\nb") << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("bare CR") << QByteArray("a\rb") << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QByteArray("a\r\n\r\nb\r\n.\r\n");
    QTest::newRow("smuggling") << QByteArray("x\n.\r\nMAIL FROM:<e@vil>")
                               << QByteArray("x\r\n..\r\nMAIL FROM:<e@vil>\r\n.\r\n");
    QTest::newRow("bare LF then dot") << QByteArray("x\n.\n") << QByteArray("x\r\n..\r\n\r\n.\r\n");
    QTest::newRow("empty") << QByteArray() << QByteArray("\r\n.\r\n");
    QTest::newRow("8-bit and NUL")
        << QByteArray("\xe9t\xe9\0z", 5) << QByteArray("\xe9t\xe9\0z\r\n.\r\n", 10);
}

void SmtpSessionTest::transparency()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, wire);
    QCOMPARE(smtpData(text), wire);
}

void SmtpSessionTest::sendMailMidSession_startsOverFromTheFirstFile()
{
    Harness h;
    h.put("a.eml", fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    h.reply("250 hello\r\n");
    QCOMPARE(h.reader.fileIndex(), qint16(1));
    h.connection.serverSends("250 o"); // half a reply, dropped with the connection
    h.session.SendMail(QStringLiteral("smtp.test"));
    QCOMPARE(h.session.smtpState(), qint32(0));
    QCOMPARE(h.reader.fileIndex(), qint16(0));
    QCOMPARE(h.connection.connects.size(), 2);
    h.connection.wire.clear();
    h.reply("220 ready\r\n");
    h.reply("250 hello\r\n");
    QCOMPARE(
        h.connection.wire, QByteArray("HELO [127.0.0.1]\r\nMAIL FROM:<alice@example.com>\r\n"));
}

void SmtpSessionTest::emptyServerName_touchesNothing()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    const int closes = h.connection.closeCount + h.connection.abortCount;
    h.session.SendMail(QString());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(h.boxes.boxes[0].text, QStringLiteral("Enter Smtp server name!"));
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("Tandemlark"));
    QCOMPARE(h.connection.closeCount + h.connection.abortCount, closes);
    QCOMPARE(h.connection.connects.size(), 1);
    QCOMPARE(h.session.smtpState(), qint32(1));
    h.reply("250 hello\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO [127.0.0.1]\r\nQUIT\r\n"));
}

void SmtpSessionTest::blankServerName_isTried()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("  "));
    QCOMPARE(h.connection.connects, QStringList({ "  :25" }));
    QVERIFY(h.boxes.boxes.isEmpty());
}

void SmtpSessionTest::log_holdsTheWholeExchange()
{
    Harness h;
    h.put("a.eml", fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    for (const char *reply : { "220 ready\r\n", "250 hello\r\n", "250 OK\r\n", "250 OK\r\n",
             "354 go\r\n", "250 queued\r\n", "221 bye\r\n" })
        h.reply(reply);
    const QByteArray expected = "220 ready\r\n\r\n"
                                "HELO [127.0.0.1]\r\n\r\n"
                                "250 hello\r\n\r\n"
                                "MAIL FROM:<alice@example.com>\r\n\r\n"
                                "250 OK\r\n\r\n"
                                "RCPT TO:<bob@example.org>\r\n\r\n"
                                "250 OK\r\n\r\n"
                                "DATA\r\n\r\n"
                                "354 go\r\n\r\n"
        + fileA
        + "\r\n.\r\n\r\n"
          "250 queued\r\n\r\n"
          "QUIT\r\n\r\n"
          "221 bye\r\n\r\n";
    QCOMPARE(h.logFile(), expected);
}

void SmtpSessionTest::log_secondSendAppends()
{
    Harness h;
    h.list();
    for (int send = 0; send < 2; ++send) {
        h.session.SendMail(QStringLiteral("smtp.test"));
        h.reply("220 ready\r\n");
        h.reply("250 hello\r\n");
        h.reply("221 bye\r\n");
    }
    const QByteArray once = "220 ready\r\n\r\nHELO [127.0.0.1]\r\n\r\n250 hello\r\n\r\n"
                            "QUIT\r\n\r\n221 bye\r\n\r\n";
    QCOMPARE(h.logFile(), once + once);
}

void SmtpSessionTest::log_thatCannotBeWritten_showsOneBoxAndMailStillGoes()
{
    Harness h;
    h.put("a.eml", fileA);
    // A folder in the log's place refuses every append, for root too.
    QVERIFY(QDir(h.outbox.path()).mkdir(QStringLiteral("smtp.log")));
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    for (const char *reply : { "220 ready\r\n", "250 hello\r\n", "250 OK\r\n", "250 OK\r\n",
             "354 go\r\n", "250 queued\r\n", "221 bye\r\n" })
        h.reply(reply);
    QVERIFY(h.connection.wire.contains(fileA + "\r\n.\r\nQUIT\r\n"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY(!h.boxes.boxes[0].text.isEmpty());
}

void SmtpSessionTest::sendFailure_showsOneBoxAfterTheHandler()
{
    Harness h;
    h.put("a.eml", fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    h.connection.failSends = true;
    h.reply("250 hello\r\n");
    // The failure, then what it left unsent.
    QCOMPARE(h.boxes.boxes.size(), 2);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #10057\r\nSend Mail: smtp.test:25: not open"));
    QCOMPARE(h.boxes.boxes[1].icon, BoxIcon::Exclamation);
    QCOMPARE(h.boxes.boxes[1].text,
        QStringLiteral("a.eml was not sent: the session ended before its data went out.")
            + sentAgain);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.connection.waitingMs, -1);
    // A new Send Mail starts cleanly.
    h.connection.failSends = false;
    h.connection.wire.clear();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO [127.0.0.1]\r\n"));
    QCOMPARE(h.boxes.boxes.size(), 2);
}

void SmtpSessionTest::endlessReply_isRefused()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    QByteArray many;
    for (int i = 0; i < SmtpSession::maximumReplyLines + 5; ++i)
        many += "220-still greeting\r\n";
    h.connection.serverSends(many);
    QCOMPARE(h.boxes.boxes.size(), 1);
    QVERIFY(h.connection.wire.isEmpty());
    QCOMPARE(h.connection.abortCount, 1);
    QCOMPARE(h.connection.closeCount, 1);

    Harness longLine;
    longLine.list();
    longLine.session.SendMail(QStringLiteral("smtp.test"));
    longLine.connection.serverSends("220 " + QByteArray(SmtpSession::maximumReplyLine + 1, 'x'));
    QCOMPARE(longLine.boxes.boxes.size(), 1);
    QVERIFY(longLine.connection.wire.isEmpty());
}

void SmtpSessionTest::socketError_showsTheWinsockBox()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.connection.raiseError(
        SocketErrorNumber::ConnectionRefused, QStringLiteral("Connection refused."));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #10061\r\nSend Mail: smtp.test:25: Connection refused."));
    QCOMPARE(h.session.smtpState(), qint32(0));
}

void SmtpSessionTest::repliesWaitWithTimeouts()
{
    Harness h;
    h.put("a.eml", fileA);
    h.list();
    h.session.setReplyTimeouts(111, 222);
    h.session.SendMail(QStringLiteral("smtp.test"));
    QCOMPARE(h.connection.waitingMs, 111);
    for (const char *reply : { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n" }) {
        h.reply(reply);
        QCOMPARE(h.connection.waitingMs, 111);
    }
    // The end of a message's data may take the server longer (RFC 5321, section 4.5.3.2).
    h.reply("354 go\r\n");
    QCOMPARE(h.connection.waitingMs, 222);
    h.reply("250 queued\r\n");
    QCOMPARE(h.connection.waitingMs, 111);
    h.reply("221 bye\r\n");
    QCOMPARE(h.connection.waitingMs, -1);
}

void SmtpSessionTest::helloName_data()
{
    QTest::addColumn<QString>("localIp");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("IPv4") << QStringLiteral("127.0.0.1") << QByteArray("[127.0.0.1]");
    QTest::newRow("other IPv4") << QStringLiteral("192.0.2.7") << QByteArray("[192.0.2.7]");
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << QByteArray("[IPv6:::1]");
    QTest::newRow("IPv6") << QStringLiteral("2001:db8::25") << QByteArray("[IPv6:2001:db8::25]");
    QTest::newRow("IPv6 with a zone")
        << QStringLiteral("fe80::1%eth0") << QByteArray("[IPv6:fe80::1]");
    QTest::newRow("IPv4-mapped") << QStringLiteral("::ffff:192.0.2.1") << QByteArray("[192.0.2.1]");
}

void SmtpSessionTest::helloName()
{
    QFETCH(QString, localIp);
    QFETCH(QByteArray, name);
    QCOMPARE(tandemlark::helloName(localIp), name);
}

void SmtpSessionTest::recipients_oneRcptEachAndNoBccInTheData()
{
    const QByteArray file = "From: \"Ann, A.\" <ann@example.com>\r\n"
                            "To: bob@example.org, \"Doe, Jane\" <jane@example.org>\r\n"
                            "Cc: carol@example.com (Carol),\r\n Bob <bob@EXAMPLE.org>\r\n"
                            "Bcc: dave@example.net,\r\n\terin@example.net, jane@example.org\r\n"
                            "Subject: many\r\n\r\nbody\r\n";
    Harness h;
    h.put("m.eml", file);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.states.push_back(h.session.smtpState());
    h.replies(
        { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
            "251 forwarded\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" });
    QCOMPARE(h.states, QList<qint32>({ 0, 1, 2, 3, 3, 3, 3, 3, 4, 1, 5, 5 }));
    const QByteArray sentText = "From: \"Ann, A.\" <ann@example.com>\r\n"
                                "To: bob@example.org, \"Doe, Jane\" <jane@example.org>\r\n"
                                "Cc: carol@example.com (Carol),\r\n Bob <bob@EXAMPLE.org>\r\n"
                                "Subject: many\r\n\r\nbody\r\n";
    QCOMPARE(h.connection.wire,
        "HELO [127.0.0.1]\r\n"
        "MAIL FROM:<ann@example.com>\r\n"
        "RCPT TO:<bob@example.org>\r\n"
        "RCPT TO:<jane@example.org>\r\n"
        "RCPT TO:<carol@example.com>\r\n"
        "RCPT TO:<dave@example.net>\r\n"
        "RCPT TO:<erin@example.net>\r\n"
        "DATA\r\n"
            + sentText + "\r\n.\r\nQUIT\r\n");
    QVERIFY(h.boxes.boxes.isEmpty());
    // Every command and reply is its own entry of the log; the file itself is unchanged.
    QVERIFY(h.logFile().contains("RCPT TO:<carol@example.com>\r\n\r\n250 ok\r\n\r\n"
                                 "RCPT TO:<dave@example.net>\r\n\r\n251 forwarded\r\n\r\n"));
    QFile onDisk(h.outbox.filePath(QStringLiteral("m.eml")));
    QVERIFY(onDisk.open(QIODevice::ReadOnly));
    QCOMPARE(onDisk.readAll(), file);
}

void SmtpSessionTest::refusedRecipientAmongThree_boxAfterTheLastHandler()
{
    Harness h;
    h.put("t.eml", "From: ann@example.com\r\nTo: a@x.test, b@x.test, c@x.test\r\n\r\nhi\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
        "550 5.1.1 no such user\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n" });
    QVERIFY(h.connection.wire.contains("RCPT TO:<c@x.test>\r\nDATA\r\n"));
    QVERIFY(h.connection.wire.endsWith("hi\r\n\r\n.\r\nQUIT\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
    h.reply("221 bye\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("Tandemlark"));
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("t.eml was sent, but not to every recipient:\n"
                       "    <b@x.test>: 550 5.1.1 no such user")
            + sentAgainToSome);
    // Shown once the reply to QUIT was handled to its end.
    QCOMPARE(h.boxes.statusWhenShown[0], QByteArray("221 bye\r\n"));
    QVERIFY(!h.session.isActive());
}

void SmtpSessionTest::everyRecipientRefused_resetWithoutData()
{
    Harness h;
    h.put("a.eml", "From: ann@example.com\r\nTo: a@x.test\r\nCc: b@x.test\r\n\r\nfirst\r\n");
    h.put("b.eml", fileB);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "550 no\r\n",
        "553-not here\r\n553 not at all\r\n", "250 reset\r\n", "250 ok\r\n", "250 ok\r\n",
        "354 go\r\n", "250 queued\r\n", "221 bye\r\n" });
    QVERIFY(h.connection.wire.startsWith("HELO [127.0.0.1]\r\nMAIL FROM:<ann@example.com>\r\n"
                                         "RCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\nRSET\r\n"
                                         "MAIL FROM:<carol@example.com>\r\n"));
    QCOMPARE(h.connection.wire.count("DATA\r\n"), 1);
    QVERIFY(!h.connection.wire.contains("first"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.reportBox(),
        QStringLiteral("a.eml was not sent: the server refused every recipient:\n"
                       "    <a@x.test>: 550 no\n"
                       "    <b@x.test>: 553-not here 553 not at all")
            + sentAgain);
}

// The greeting, the reply to MAIL FROM and that to RCPT TO, each judged by its first three
// characters alone, and the command that follows it.
void SmtpSessionTest::reply_judgedByItsFirstThreeCharacters_data()
{
    QTest::addColumn<QByteArrayList>("before"); // the replies before the one judged
    QTest::addColumn<QByteArray>("judged");
    QTest::addColumn<QByteArray>("next");
    const QByteArrayList atGreeting;
    const QByteArrayList atMail { "220 ready\r\n", "250 hello\r\n" };
    const QByteArrayList atRcpt = atMail + QByteArrayList { "250 ok\r\n" };
    const QByteArray hello("HELO [127.0.0.1]\r\n");
    const QByteArray quit("QUIT\r\n");
    const QByteArray rcpt("RCPT TO:<bob@example.org>\r\n");
    const QByteArray data("DATA\r\n");
    const QByteArray reset("RSET\r\n");
    QTest::newRow("greeting 220") << atGreeting << QByteArray("220 ready\r\n") << hello;
    QTest::newRow("greeting 220ready") << atGreeting << QByteArray("220ready\r\n") << hello;
    QTest::newRow("greeting 220- then 554")
        << atGreeting << QByteArray("220-welcome\r\n554 but not you\r\n") << hello;
    QTest::newRow("greeting 554- then 220")
        << atGreeting << QByteArray("554-go away\r\n220 or stay\r\n") << quit;
    QTest::newRow("greeting 22") << atGreeting << QByteArray("22\r\n") << quit;
    QTest::newRow("greeting 2 20") << atGreeting << QByteArray("2 20\r\n") << quit;
    QTest::newRow("MAIL 250OK") << atMail << QByteArray("250OK\r\n") << rcpt;
    QTest::newRow("MAIL 251") << atMail << QByteArray("251 ok\r\n") << quit;
    QTest::newRow("RCPT 250") << atRcpt << QByteArray("250 ok\r\n") << data;
    QTest::newRow("RCPT 251") << atRcpt << QByteArray("251 will forward\r\n") << data;
    QTest::newRow("RCPT multi-line 550 then 250")
        << atRcpt << QByteArray("550-hmm\r\n250 ok after all\r\n") << reset;
    QTest::newRow("RCPT multi-line 250 then 550")
        << atRcpt << QByteArray("250-ok\r\n550 no\r\n") << data;
    QTest::newRow("RCPT 2500") << atRcpt << QByteArray("2500 ok\r\n") << data;
    QTest::newRow("RCPT 25") << atRcpt << QByteArray("25\r\n") << reset;
    QTest::newRow("RCPT 252") << atRcpt << QByteArray("252 cannot verify\r\n") << reset;
}

void SmtpSessionTest::reply_judgedByItsFirstThreeCharacters()
{
    QFETCH(QByteArrayList, before);
    QFETCH(QByteArray, judged);
    QFETCH(QByteArray, next);
    Harness h;
    h.put("a.eml", fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies(before);
    const qsizetype sent = h.connection.sends.size();
    h.reply(judged);
    QCOMPARE(h.connection.sends.mid(sent), QByteArrayList { next });
}

void SmtpSessionTest::endOfDataReply_judgedByItsFirstThreeCharacters_data()
{
    QTest::addColumn<QByteArray>("endReply");
    QTest::addColumn<QString>("report");
    QTest::newRow("250") << QByteArray("250 queued\r\n") << QString();
    QTest::newRow("multi-line 250 then 554")
        << QByteArray("250-fine\r\n554 5.7.1 but no\r\n") << QString();
    QTest::newRow("2500") << QByteArray("2500 queued\r\n") << QString();
    QTest::newRow("multi-line 550 then 250")
        << QByteArray("550-odd\r\n250 queued\r\n")
        << QStringLiteral("a.eml was not sent: the server refused the message after its data: "
                          "550-odd 250 queued")
            + sentAgain;
    QTest::newRow("25") << QByteArray("25 queued\r\n")
                        << QStringLiteral("a.eml was not sent: the server refused the message "
                                          "after its data: 25 queued")
            + sentAgain;
}

void SmtpSessionTest::endOfDataReply_judgedByItsFirstThreeCharacters()
{
    QFETCH(QByteArray, endReply);
    QFETCH(QString, report);
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", fileB);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        endReply, "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" });
    // A refused message does not stop the session: the next file follows.
    QCOMPARE(h.connection.wire.count("\r\n.\r\n"), 2);
    QCOMPARE(h.reportBox(), report);
    QCOMPARE(h.boxes.boxes.size(), report.isEmpty() ? 0 : 1);
}

void SmtpSessionTest::mailRefusedMidOutbox_namesTheFileAndTheFilesNotTried()
{
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", fileB);
    h.put("c.eml", fileA);
    h.put("d.txt", "not sendable");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        "250 queued\r\n", "553 5.7.1 sender refused\r\n" });
    QVERIFY(h.connection.wire.endsWith("MAIL FROM:<carol@example.com>\r\nQUIT\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
    h.reply("221 bye\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("b.eml was not sent: the server refused the sender <carol@example.com>: "
                       "553 5.7.1 sender refused. The session ended there with QUIT.\n"
                       "Not tried, since the session ended early: c.eml.")
            + sentAgain);
}

void SmtpSessionTest::headerParameters_neverReachTheWire()
{
    Harness h;
    h.put("p.eml", "From: <p@x.test> (SIZE=999)\r\nTo: q@y.test (NOTIFY=NEVER)\r\n\r\nhi\r\n");
    // Parameters written after the address are no comment: the From line is unreadable.
    h.put("s.eml", "From: <s@x.test> SIZE=999\r\nTo: q@y.test\r\n\r\nhi\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n" });
    QCOMPARE(h.connection.sends.mid(1),
        QByteArrayList({ "MAIL FROM:<p@x.test>\r\n", "RCPT TO:<q@y.test>\r\n" }));
    h.replies({ "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" });
    QVERIFY(h.connection.wire.endsWith("\r\n.\r\nQUIT\r\n"));
    QVERIFY(!h.connection.wire.contains("s@x.test"));
    QCOMPARE(h.reportBox(),
        QStringLiteral("s.eml was not sent: unreadable From line: <s@x.test> SIZE=999."));
}

// A file that looks like mail but cannot be sent is named in the box with the reason; a file
// that is no mail stays unmentioned, and nothing of either reaches the wire or the log.
void SmtpSessionTest::mailLikeFilesPassedOver_areNamedWithTheReason()
{
    Harness h;
    h.put("a.eml", "From: a@x.test\nTo: b@y.test\n\nLF line ends\n");
    h.put("b.eml", "From: a@x.test\nSubject: no To\n\nbody\n");
    h.put("c.txt", "a note, no mail\n");
    h.put("d.eml", "From: a@x.test\r\nTo: b@y.test\r\nno blank line\r\n");
    h.put("e.eml", "From: a@x.test\r\nTo: b@y.test, r@y.test:extra\r\n\r\nguessed\r\n");
    h.put("f.eml", fileA);
    h.put("g.eml", fileA);
    h.list();
    // Listed as files, then replaced by a pipe and a folder before Send Mail.
    const QByteArray pipe = QFile::encodeName(h.outbox.filePath(QStringLiteral("f.eml")));
    QVERIFY(QFile::remove(h.outbox.filePath(QStringLiteral("f.eml"))));
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    QVERIFY(QFile::remove(h.outbox.filePath(QStringLiteral("g.eml"))));
    QVERIFY(QDir(h.outbox.path()).mkdir(QStringLiteral("g.eml")));
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        "250 queued\r\n", "221 bye\r\n" });
    QCOMPARE(h.connection.wire,
        QByteArray("HELO [127.0.0.1]\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n"
                   "From: a@x.test\r\nTo: b@y.test\r\n\r\nLF line ends\r\n\r\n.\r\nQUIT\r\n"));
    QCOMPARE(h.reportBox(),
        QStringLiteral("b.eml was not sent: no To line.\n"
                       "d.eml was not sent: no blank line after the header.\n"
                       "e.eml was not sent: its To, Cc and Bcc lines hold no address to send to.\n"
                       "    the To line is no list of addresses, so it was sent to no one in it: "
                       "b@y.test, r@y.test:extra\n"
                       "f.eml was not sent: it is now a named pipe (FIFO), not a file.\n"
                       "g.eml was not sent: it is now a folder, not a file."));
    const QByteArray logged = h.logFile();
    for (const char *name : { "b.eml", "c.txt", "d.eml", "e.eml", "f.eml", "g.eml" })
        QVERIFY2(!logged.contains(name), name);
}

void SmtpSessionTest::noUsableRecipient_fileIsNamedAndPassedOver()
{
    Harness h;
    h.put("a.eml", "From: ann@example.com\r\nTo: bob\r\n\r\nno domain\r\n");
    h.put("b.eml", "From: ann@example.com\r\nTo: a@x.test; b@y.test\r\n\r\nsemicolons\r\n");
    h.put("c.eml", "From: ann@example.com\r\nTo: undisclosed-recipients:;\r\n\r\nnobody\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "221 bye\r\n" });
    QCOMPARE(h.connection.wire, QByteArray("HELO [127.0.0.1]\r\nQUIT\r\n"));
    QCOMPARE(h.reportBox(),
        QStringLiteral("a.eml was not sent: its To, Cc and Bcc lines hold no address to send to.\n"
                       "    bob (To): not an address a server can deliver to\n"
                       "b.eml was not sent: its To, Cc and Bcc lines hold no address to send to.\n"
                       "    the To line is no list of addresses, so it was sent to no one in it: "
                       "a@x.test; b@y.test\n"
                       "c.eml was not sent: its To, Cc and Bcc lines hold no address to send "
                       "to."));
}

void SmtpSessionTest::refusedGreeting_boxQuotesIt_data()
{
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("421") << QByteArray("421 try later\r\n") << QStringLiteral("421 try later");
    QTest::newRow("garbage") << QByteArray("hello?\r\n") << QStringLiteral("hello?");
    QTest::newRow("22") << QByteArray("22 almost\r\n") << QStringLiteral("22 almost");
    QTest::newRow("multi-line 554") << QByteArray("554-go away\r\n220 or stay\r\n")
                                    << QStringLiteral("554-go away 220 or stay");
    // Nothing a server sends can break, colour or reorder the box's own lines.
    QTest::newRow("control and bidirectional characters")
        << QByteArray("554 \x1b[31mno\x7f\xc2\x85 \xe2\x80\xae"
                      "evil\xe2\x81\xa6 a\nb\rc\0d\r\n",
               35)
        << QStringLiteral("554 \u241b[31mno\u2421<U+0085> <U+202E>evil<U+2066> a\u240ab\u240dc"
                          "\u2400d");
}

void SmtpSessionTest::refusedGreeting_boxQuotesIt()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QString, quoted);
    Harness h;
    h.put("a.eml", fileA);
    // Never sendable: none is named among the files not tried.
    h.put("b.eml", "From: a@x.test\r\nSubject: no To\r\n\r\nbody\r\n");
    h.put("c.eml", "From: a@x.test\r\nTo: nobody\r\n\r\nno address\r\n");
    h.put("note.txt", "Buy milk.\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply(greeting);
    QCOMPARE(h.connection.wire, QByteArray("QUIT\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(h.logFile().startsWith(greeting + "\r\n")); // logged as it came
    h.reply("221 bye\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(h.boxes.boxes[0].text,
        "The outbox was not sent: the server did not greet with 220. It said:\n    " + quoted
            + "\nNot tried, since the session ended early: a.eml." + sentAgain);
}

// smtp.log names no file: the box names each one, the first five with what befell them.
void SmtpSessionTest::largeOutbox_boxNamesEveryFile()
{
    Harness h;
    for (int i = 0; i < 12; ++i)
        h.put(qPrintable(QStringLiteral("%1.eml").arg(i, 2, 10, QLatin1Char('0'))), fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n" });
    for (int i = 0; i < 12; ++i)
        h.replies({ "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "452 4.3.1 full\r\n" });
    h.reply("221 bye\r\n");
    QString expected;
    for (int i = 0; i < 5; ++i)
        expected += QStringLiteral("%1.eml was not sent: the server refused the message after its "
                                   "data: 452 4.3.1 full\n")
                        .arg(i, 2, 10, QLatin1Char('0'));
    expected += QStringLiteral("Also not delivered, or not to every recipient: 05.eml, 06.eml, "
                               "07.eml, 08.eml, 09.eml, 10.eml, 11.eml.")
        + sentAgain;
    QCOMPARE(h.reportBox(), expected);
    QVERIFY(!h.reportBox().contains(QLatin1String("smtp.log")));
}

// Names only up to what a box can hold; the rest are counted.
void SmtpSessionTest::hugeOutbox_boxStaysBounded()
{
    Harness h;
    const QString stem(200, u'n');
    for (int i = 0; i < 40; ++i)
        h.put(qPrintable(QStringLiteral("%1%2.eml").arg(stem).arg(i, 2, 10, QLatin1Char('0'))),
            fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n" });
    for (int i = 0; i < 20; ++i)
        h.replies({ "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "554 no\r\n" });
    h.replies({ "553 sender refused\r\n", "221 bye\r\n" });
    const QString report = h.reportBox();
    const auto name = [&stem](int i) {
        return QStringLiteral("%1%2.eml").arg(stem).arg(i, 2, 10, QLatin1Char('0'));
    };
    // Each name is 206 characters: nine of the sixteen files named only fit in 2000.
    QStringList named;
    for (int i = 5; i < 14; ++i)
        named << name(i);
    const QStringList lines = report.split(u'\n');
    QCOMPARE(lines.size(), 5 + 3);
    QCOMPARE(lines[5],
        QStringLiteral("Also not delivered, or not to every recipient: %1 and 7 more.")
            .arg(named.join(QStringLiteral(", "))));
    QCOMPARE(lines[6], QStringLiteral("Not tried, since the session ended early: 19 more."));
    QCOMPARE(u'\n' + lines[7], sentAgain);
    QVERIFY2(report.size() < 4000, qPrintable(QString::number(report.size())));
}

// Five recipients of a file are told; smtp.log is pointed to for the rest only where it holds
// them: refused RCPT TO commands are in it, addresses never sent are not.
void SmtpSessionTest::manyRecipients_smtpLogNamedOnlyWhereItHoldsThem()
{
    Harness h;
    h.put("r.eml",
        "From: ann@example.com\r\nTo: r1@x.test, r2@x.test, r3@x.test, r4@x.test, r5@x.test, "
        "r6@x.test, r7@x.test\r\n\r\nhi\r\n");
    h.put("u.eml", "From: ann@example.com\r\nTo: u1, u2, u3, u4, u5, u6, ok@x.test\r\n\r\nhi\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n" });
    for (int i = 0; i < 7; ++i)
        h.reply("550 no such user\r\n");
    h.replies({ "250 reset\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
        "221 bye\r\n" });
    QString refused;
    for (int i = 1; i <= 5; ++i)
        refused += QStringLiteral("    <r%1@x.test>: 550 no such user\n").arg(i);
    QString unusable;
    for (int i = 1; i <= 5; ++i)
        unusable += QStringLiteral("    u%1 (To): not an address a server can deliver to\n").arg(i);
    // Line by line, so that a difference shows whole.
    QCOMPARE(h.reportBox().split(u'\n'),
        (QStringLiteral("r.eml was not sent: the server refused every recipient:\n") + refused
            + QStringLiteral("    and 2 more refused; smtp.log has each RCPT TO and its reply\n"
                             "u.eml was sent, but not to every recipient:\n")
            + unusable + QStringLiteral("    and 1 more") + sentAgainToSome)
            .split(u'\n'));
    QVERIFY(h.logFile().contains("RCPT TO:<r7@x.test>\r\n\r\n550 no such user\r\n"));
    QVERIFY(!h.logFile().contains("RCPT TO:<u6"));
}

void SmtpSessionTest::refusedHello_quitsAndOneBoxNamesEveryFile_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArrayList>("before"); // the replies before the refused greeting
    QTest::addColumn<bool>("startTls"); // the handshake is done after them
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("box");
    const QString notTried
        = QStringLiteral("\nNot tried, since the session ended early: a.eml, b.txt, c.eml.");
    const QString refused = QStringLiteral(
        "The outbox was not sent: the server refused this computer's greeting, %1 [127.0.0.1], "
        "before any sender or recipient was named. It said:\n    ");
    const QByteArray greeting = "220 mail.test ESMTP\r\n";
    QTest::newRow("HELO, Exim's helo_verify_hosts")
        << QStringLiteral("smtp.test") << QByteArrayList { greeting } << false
        << QByteArray("550 HELO argument does not match calling host\r\n")
        << QByteArray("HELO [127.0.0.1]\r\nQUIT\r\n")
        << refused.arg("HELO") + "550 HELO argument does not match calling host" + notTried
            + sentAgain;
    QTest::newRow("HELO, a temporary refusal in two lines")
        << QStringLiteral("smtp://smtp.test:2525") << QByteArrayList { greeting } << false
        << QByteArray("451-4.7.1 greylisted\r\n451 4.7.1 try again later\r\n")
        << QByteArray("HELO [127.0.0.1]\r\nQUIT\r\n")
        << refused.arg("HELO") + "451-4.7.1 greylisted 451 4.7.1 try again later" + notTried
            + sentAgain;
    QTest::newRow("HELO, no reply code at all")
        << QStringLiteral("smtp.test") << QByteArrayList { greeting } << false
        << QByteArray("hello yourself\r\n") << QByteArray("HELO [127.0.0.1]\r\nQUIT\r\n")
        << refused.arg("HELO") + "hello yourself" + notTried + sentAgain;
    const QByteArray postfix
        = "504 5.5.2 <[127.0.0.1]>: Helo command rejected: need fully-qualified hostname\r\n";
    const QString postfixQuoted = QString::fromLatin1(postfix.trimmed());
    QTest::newRow("EHLO of smtps://, Postfix's smtpd_helo_restrictions")
        << QStringLiteral("smtps://smtp.test") << QByteArrayList { greeting } << false << postfix
        << QByteArray("EHLO [127.0.0.1]\r\nQUIT\r\n")
        << refused.arg("EHLO") + postfixQuoted + notTried + sentAgain;
    QTest::newRow("EHLO of submission://, before STARTTLS")
        << QStringLiteral("submission://smtp.test") << QByteArrayList { greeting } << false
        << postfix << QByteArray("EHLO [127.0.0.1]\r\nQUIT\r\n")
        << refused.arg("EHLO") + postfixQuoted + notTried + sentAgain;
    QTest::newRow("EHLO of submission://, over TLS")
        << QStringLiteral("submission://smtp.test")
        << QByteArrayList { greeting, "250-mail.test\r\n250 STARTTLS\r\n", "220 go ahead\r\n" }
        << true << postfix
        << "EHLO [127.0.0.1]\r\nSTARTTLS\r\n" + FakeConnection::startTlsMark
            + "EHLO [127.0.0.1]\r\nQUIT\r\n"
        << refused.arg("EHLO") + postfixQuoted + notTried + sentAgain;
}

// A server that will not talk to this computer under the name it gave refuses every sender
// after it too: the session ends at once with QUIT, and the one box quotes the real refusal.
void SmtpSessionTest::refusedHello_quitsAndOneBoxNamesEveryFile()
{
    QFETCH(QString, server);
    QFETCH(QByteArrayList, before);
    QFETCH(bool, startTls);
    QFETCH(QByteArray, refusal);
    QFETCH(QByteArray, wire);
    QFETCH(QString, box);
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.txt", fileB);
    h.put("c.eml", fileA);
    h.put("note.txt", "Buy milk.\r\n");
    h.list();
    h.session.SendMail(server, { QStringLiteral("ann"), QStringLiteral("secret") });
    h.replies(before);
    if (startTls)
        h.connection.tlsDone();
    h.reply(refusal);
    QCOMPARE(h.connection.wire, wire);
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingQuitReply));
    QVERIFY(h.boxes.boxes.isEmpty());
    h.reply("221 bye\r\n");
    QCOMPARE(h.connection.wire, wire);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(h.boxes.boxes[0].text, box);
    QVERIFY(!h.session.holdsCredentials());
}

void SmtpSessionTest::refusedThenHungUp_oneBox_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<QString>("box");
    const QString notTried
        = QStringLiteral("\nNot tried, since the session ended early: a.eml.") + sentAgain;
    QTest::newRow("greeting 421, closed")
        << QByteArrayList { "421 4.3.2 shutting down\r\n" } << SocketErrorNumber::ClosedByServer
        << QStringLiteral("The outbox was not sent: the server did not greet with 220. It "
                          "said:\n    421 4.3.2 shutting down")
            + notTried;
    QTest::newRow("HELO 421, reset")
        << QByteArrayList { "220 ready\r\n", "421 4.7.0 too many connections\r\n" }
        << SocketErrorNumber::ConnectionReset
        << QStringLiteral("The outbox was not sent: the server refused this computer's greeting, "
                          "HELO [127.0.0.1], before any sender or recipient was named. It "
                          "said:\n    421 4.7.0 too many connections")
            + notTried;
}

// A server that refused to serve and hangs up before QUIT's reply adds no second box: its
// refusal is what the user needs to know.
void SmtpSessionTest::refusedThenHungUp_oneBox()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(qint16, number);
    QFETCH(QString, box);
    Harness h;
    h.put("a.eml", fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies(replies);
    QVERIFY(h.connection.wire.endsWith("QUIT\r\n"));
    h.connection.raiseError(number, QStringLiteral("gone"));
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(h.boxes.boxes[0].text, box);
}

void SmtpSessionTest::socketError_boxNamesTheJobAndTheServer_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("box");
    namespace N = SocketErrorNumber;
    const QString refused
        = describeSocketError(QAbstractSocket::ConnectionRefusedError, QString()).description;
    const QString notFound
        = describeSocketError(QAbstractSocket::HostNotFoundError, QString()).description;
    const QString nothingSent
        = QStringLiteral("\r\nNothing was sent: the session ended before the login.");
    QTest::newRow("refused, a plain host")
        << QStringLiteral("smtp.test") << false << N::ConnectionRefused << refused
        << QStringLiteral("Winsock Error: #10061\r\nSend Mail: smtp.test:25: Connection refused: "
                          "no server is listening there.");
    QTest::newRow("host not found, smtp:// with a port")
        << QStringLiteral("smtp://mail.example.net:2525") << false << N::HostNotFound << notFound
        << QStringLiteral("Winsock Error: #11001\r\nSend Mail: smtp://mail.example.net:2525: Host "
                          "not found: the server name is unknown, or the name service (DNS) "
                          "cannot be reached.");
    QTest::newRow("host not found, a blank box")
        << QStringLiteral("   ") << false << N::HostNotFound
        << QStringLiteral("No server name was given.")
        << QStringLiteral("Winsock Error: #11001\r\nSend Mail: No server name was given.");
    QTest::newRow("connection timed out, an IPv6 address")
        << QStringLiteral("::1") << false << N::TimedOut
        << QStringLiteral("The server did not accept the connection within 60 seconds.")
        << QStringLiteral("Winsock Error: #10060\r\nSend Mail: [::1]:25: The server did not accept "
                          "the connection within 60 seconds.");
    QTest::newRow("no reply to MAIL, smtp://")
        << QStringLiteral("smtp://smtp.test") << true << N::TimedOut
        << QStringLiteral("The server sent no reply for 300 seconds; the connection timed out.")
        << QStringLiteral(
               "Winsock Error: #10060\r\nSend Mail: smtp://smtp.test:25: The server sent "
               "no reply for 300 seconds; the connection timed out.");
    QTest::newRow("no greeting, submission://")
        << QStringLiteral("submission://smtp.example.net") << false << N::TimedOut
        << QStringLiteral("The server sent no reply for 300 seconds; the connection timed out.")
        << QStringLiteral("Winsock Error: #10060\r\nSend Mail: submission://smtp.example.net:587: "
                          "The server sent no reply for 300 seconds; the connection timed out.")
            + nothingSent;
    QTest::newRow("reset, smtps:// in capitals")
        << QStringLiteral("SMTPS://Mail.Example.NET") << false << N::ConnectionReset
        << QStringLiteral("The server reset the connection.")
        << QStringLiteral("Winsock Error: #10054\r\nSend Mail: smtps://Mail.Example.NET:465: The "
                          "server reset the connection.")
            + nothingSent;
    QTest::newRow("handshake, smtps:// to an IPv6 address")
        << QStringLiteral("smtps://[2001:db8::1]:1465") << false << N::TlsHandshakeFailed
        << QStringLiteral("The secure connection could not be set up: no shared cipher")
        << QStringLiteral("Winsock Error: #10201\r\nSend Mail: smtps://[2001:db8::1]:1465: The "
                          "secure connection could not be set up: no shared cipher")
            + nothingSent;
    QTest::newRow("certificate, submission://")
        << QStringLiteral("submission://smtp.example.net") << false << N::CertificateRefused
        << QStringLiteral("The certificate of the server smtp.example.net was refused: it has "
                          "expired.\r\nSHA-256 fingerprint: AB:CD")
        << QStringLiteral("Winsock Error: #10202\r\nSend Mail: submission://smtp.example.net:587: "
                          "The certificate of the server smtp.example.net was refused: it has "
                          "expired.\r\nSHA-256 fingerprint: AB:CD")
            + nothingSent
            + QStringLiteral("\r\nFor a server of your own, compare the fingerprint with the one "
                             "the server shows and add its certificate to the system's trust "
                             "store, as the README says under \"Trusting a server's own "
                             "certificate\".");
}

// Every socket error's box says which job failed and on which server, as the box holds it,
// with the port, under the "Winsock Error" line.
void SmtpSessionTest::socketError_boxNamesTheJobAndTheServer()
{
    QFETCH(QString, server);
    QFETCH(bool, greeted);
    QFETCH(qint16, number);
    QFETCH(QString, description);
    QFETCH(QString, box);
    Harness h;
    h.list();
    h.session.SendMail(server);
    if (greeted)
        h.replies({ "220 ready\r\n" });
    h.connection.raiseError(number, description);
    QVERIFY(!h.boxes.boxes.isEmpty());
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].text, box);
}

void SmtpSessionTest::connectionLost_namesTheOpenFileAndTheRest_data()
{
    QTest::addColumn<int>("repliesBeforeTheLoss");
    QTest::addColumn<QString>("report");
    QTest::newRow("at HELO") << 1
                             << QStringLiteral("Not tried, since the session ended early: a.eml, "
                                               "b.eml.")
            + sentAgain;
    QTest::newRow("at RCPT") << 3
                             << QStringLiteral("a.eml was not sent: the session ended before its "
                                               "data went out.\n"
                                               "Not tried, since the session ended early: b.eml.")
            + sentAgain;
    QTest::newRow("after the data")
        << 5
        << QStringLiteral("a.eml may not have been sent: the session ended before the server "
                          "said whether it took the message.\n"
                          "Not tried, since the session ended early: b.eml.")
            + sentAgainToSome;
    QTest::newRow("awaiting QUIT's reply: all went through") << 10 << QString();
}

void SmtpSessionTest::connectionLost_namesTheOpenFileAndTheRest()
{
    QFETCH(int, repliesBeforeTheLoss);
    QFETCH(QString, report);
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", fileB);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    const QByteArrayList all = { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
        "354 go\r\n", "250 queued\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
        "221 bye\r\n" };
    h.replies(all.mid(0, repliesBeforeTheLoss));
    h.connection.raiseError(
        SocketErrorNumber::ClosedByServer, QStringLiteral("The server closed the connection."));
    // The failure first, then what it left undelivered.
    QCOMPARE(h.boxes.boxes.size(), report.isEmpty() ? 1 : 2);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.reportBox(), report);
}

namespace {

// A header with a folded Bcc field, then a body in which dots, CRs and LFs fall on every
// possible border of the pieces read and sent.
QByteArray awkwardMessage(qsizetype bodySize)
{
    static const char *const parts[] = { ".", "..", "\r", "\n", "\r\n", "x", ".\r\n", "\r\r\n",
        "\n.", "Bcc: no\r\n", "\r\n.\r\n", "abc" };
    QByteArray message = "From: a@example.com\r\nBcc: c@example.net,\r\n d@example.net\r\n"
                         "To: b@example.org\r\n\r\n.";
    quint32 seed = 12345;
    while (message.size() < bodySize) {
        seed = seed * 1103515245 + 12345;
        message += parts[(seed >> 16) % (sizeof parts / sizeof *parts)];
    }
    return message;
}

} // namespace

void SmtpSessionTest::dataInPieces_data()
{
    QTest::addColumn<bool>("fromDisk");
    QTest::addColumn<int>("readPiece");
    QTest::addColumn<qint64>("drainPiece"); // 0: the connection takes everything at once
    QTest::addColumn<int>("bodySize");
    QTest::newRow("memory, 1-byte reads") << false << 1 << qint64(0) << 3000;
    QTest::newRow("memory, 2-byte reads") << false << 2 << qint64(0) << 3000;
    QTest::newRow("memory, 3-byte reads") << false << 3 << qint64(0) << 3000;
    QTest::newRow("memory, whole") << false << (1 << 20) << qint64(0) << 3000;
    QTest::newRow("disk, 1-byte reads") << true << 1 << qint64(0) << 3000;
    QTest::newRow("disk, 4-byte reads") << true << 4 << qint64(0) << 3000;
    QTest::newRow("disk, 7-byte reads") << true << 7 << qint64(0) << 3000;
    QTest::newRow("disk, whole") << true << (1 << 20) << qint64(0) << 3000;
    QTest::newRow("disk, 4 KiB reads, drained by 1000 bytes")
        << true << 4096 << qint64(1000) << (3 << 20);
    QTest::newRow("disk, 64 KiB reads, drained by 1 byte")
        << true << 65536 << qint64(1) << (3 << 20);
    QTest::newRow("disk, 256 KiB reads, drained by 64 KiB")
        << true << 262144 << qint64(65536) << (3 << 20);
    QTest::newRow("disk, 256 KiB reads, taken at once, more than a turn")
        << true << 262144 << qint64(0) << (9 << 20);
}

// Wherever the reads and the connection cut the data, the wire, the status box and the log
// get exactly what sending the whole text at once gives.
void SmtpSessionTest::dataInPieces()
{
    QFETCH(bool, fromDisk);
    QFETCH(int, readPiece);
    QFETCH(qint64, drainPiece);
    QFETCH(int, bodySize);
    const QByteArray file = awkwardMessage(bodySize);
    const QByteArray data = smtpData(textToSend(parseOutboxFile(file)));
    QVERIFY(!data.contains("Bcc: c@"));

    Harness h;
    if (fromDisk)
        h.reader.setWholeReadLimit(0);
    h.session.setDataPieceSize(readPiece);
    h.connection.holdWrites = drainPiece > 0;
    h.put("m.eml", file);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    const QByteArrayList before = { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 ok\r\n", "250 ok\r\n", "354 go\r\n" };
    h.replies(before);
    QVERIFY(h.connection.wire.contains("DATA\r\n"));
    qint64 mostQueued = h.connection.queued;
    for (int turns = 0; h.session.smtpState() == SmtpSession::AwaitingDataReply; ++turns) {
        QVERIFY(turns < 10'000'000);
        if (drainPiece > 0) {
            h.connection.drain(drainPiece);
            mostQueued = qMax(mostQueued, h.connection.queued);
        } else {
            QCoreApplication::processEvents(); // the next turn's share
        }
    }
    QVERIFY2(mostQueued <= SmtpSession::sendQueueLimit + 2 * readPiece + 16,
        QByteArray::number(mostQueued).constData());
    QCOMPARE(h.text3.text(), data.left(StatusBox::heldLimit));
    h.replies({ "250 queued\r\n", "221 bye\r\n" });

    const QByteArray commands = "HELO [127.0.0.1]\r\n"
                                "MAIL FROM:<a@example.com>\r\n"
                                "RCPT TO:<b@example.org>\r\n"
                                "RCPT TO:<c@example.net>\r\n"
                                "RCPT TO:<d@example.net>\r\n"
                                "DATA\r\n";
    QVERIFY(h.connection.wire == commands + data + "QUIT\r\n");
    QByteArray log;
    const QByteArrayList sent = { "HELO [127.0.0.1]\r\n", "MAIL FROM:<a@example.com>\r\n",
        "RCPT TO:<b@example.org>\r\n", "RCPT TO:<c@example.net>\r\n", "RCPT TO:<d@example.net>\r\n",
        "DATA\r\n", data, "QUIT\r\n" };
    const QByteArrayList received = { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" };
    for (qsizetype i = 0; i < received.size(); ++i) {
        log += received[i] + "\r\n";
        if (i < sent.size())
            log += sent[i] + "\r\n";
    }
    QVERIFY(h.logFile() == log);
    QCOMPARE(h.text3.text(), QByteArray("221 bye\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
}

void SmtpSessionTest::dataInPieces_fileChanged_data()
{
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<int>("repliesBefore"); // the change comes after this many replies
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<bool>("dataBegun");
    // 354 is the 7th reply. Reads of 4 KiB go on until 1 MiB waits to go out, so the change
    // falls between two pieces; with a body just over 1 MiB, right before the last one.
    const QByteArrayList changes = { "truncated", "grown", "header rewritten", "body rewritten" };
    for (const QByteArray &change : changes) {
        QTest::addRow("%s between two pieces", change.constData())
            << (3 << 20) << 7 << change << true;
        QTest::addRow("%s before the last piece", change.constData())
            << (1 << 20) + 6000 << 7 << change << true;
        QTest::addRow("%s after MAIL FROM", change.constData())
            << (3 << 20) << 3 << change << false;
    }
}

// A file not as it was when its header was read never gets its end of data: before DATA the
// transaction is reset, after it the connection is broken off with nothing more sent; one box
// names the file either way.
void SmtpSessionTest::dataInPieces_fileChanged()
{
    QFETCH(int, bodySize);
    QFETCH(int, repliesBefore);
    QFETCH(QByteArray, change);
    QFETCH(bool, dataBegun);
    const QByteArray file = awkwardMessage(bodySize);
    const QByteArray data = smtpData(textToSend(parseOutboxFile(file)));
    Harness h;
    h.reader.setWholeReadLimit(0);
    h.session.setDataPieceSize(4096);
    h.connection.holdWrites = true;
    h.put("m.eml", file);
    h.put("n.eml", fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    const QByteArrayList before = { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 ok\r\n", "250 ok\r\n", "354 go\r\n" };
    h.replies(before.mid(0, repliesBefore));
    QCOMPARE(h.connection.abortCount, 1); // SendMail's, of any earlier connection

    const QByteArray path = QFile::encodeName(h.outbox.filePath(QStringLiteral("m.eml")));
    const int fd = ::open(path.constData(), O_WRONLY);
    QVERIFY(fd >= 0);
    bool changed = false;
    if (change == "truncated")
        changed = ::ftruncate(fd, file.size() - 1) == 0;
    else if (change == "grown")
        changed = ::pwrite(fd, "\r\n", 2, file.size()) == 2;
    else if (change == "header rewritten") // the same size: only the times tell
        changed = ::pwrite(fd, "B", 1, file.indexOf("b@example.org")) == 1;
    else if (change == "body rewritten")
        changed = ::pwrite(fd, "x", 1, file.size() - 1) == 1;
    QVERIFY(::close(fd) == 0 && changed);

    if (dataBegun) {
        for (int turns = 0;
             h.session.smtpState() == SmtpSession::AwaitingDataReply && h.session.isActive();
             ++turns) {
            QVERIFY(turns < 100'000);
            h.connection.drain(64 * 1024);
        }
        QVERIFY2(!h.session.isActive(), "the data went out to its end");
        QCOMPARE(h.connection.abortCount, 2);
        const QByteArray sent = h.connection.wire.mid(h.connection.wire.indexOf("DATA\r\n") + 6);
        QVERIFY(!sent.isEmpty());
        QVERIFY(data.startsWith(sent));
        QVERIFY(!sent.contains("\r\n.\r\n"));
        QCOMPARE(h.connection.wire.count("MAIL FROM:"), 1);
    } else {
        h.replies({ "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "250 reset\r\n", "250 ok\r\n",
            "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" });
        QCOMPARE(h.connection.abortCount, 1);
        QVERIFY(h.connection.wire.contains("RCPT TO:<d@example.net>\r\nRSET\r\n"
                                           "MAIL FROM:<alice@example.com>\r\n"));
        QVERIFY(h.connection.wire.endsWith("DATA\r\n" + smtpData(fileA) + "QUIT\r\n"));
        QCOMPARE(h.connection.wire.count("DATA\r\n"), 1);
    }
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    const QString report = h.boxes.boxes[0].text;
    QVERIFY2(report.startsWith(QStringLiteral("m.eml was not sent: the file changed while it "
                                              "was being sent (")),
        qPrintable(report));
    QCOMPARE(report.endsWith(
                 QStringLiteral("Not tried, since the session ended early: n.eml.") + sentAgain),
        dataBegun);
    QVERIFY(report.endsWith(sentAgain));
}

// A server that answers before the end of the data is answered as if the data had gone out
// at once: its reply is shown and logged after the data, and the session goes on from there.
void SmtpSessionTest::replyDuringData_isTakenAfterTheData()
{
    const QByteArray file = awkwardMessage(3 << 20);
    const QByteArray data = smtpData(textToSend(parseOutboxFile(file)));
    Harness h;
    h.connection.holdWrites = true;
    h.put("m.eml", file);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 ok\r\n", "354 go\r\n" });
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingDataReply));
    QVERIFY(h.connection.wire.size() < data.size());
    h.reply("554 no thanks\r\n");
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingDataReply));
    QVERIFY(!h.logFile().contains("554"));
    while (h.session.smtpState() == SmtpSession::AwaitingDataReply)
        h.connection.drain(1 << 20);
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingQuitReply));
    QVERIFY(h.connection.wire.endsWith(data + "QUIT\r\n"));
    QVERIFY(h.logFile().endsWith(data + "\r\n554 no thanks\r\n\r\nQUIT\r\n\r\n"));
    h.reply("221 bye\r\n");
    QVERIFY(h.reportBox().startsWith(
        QStringLiteral("m.eml was not sent: the server refused the message after its data")));
    QVERIFY(h.reportBox().contains(QStringLiteral("554 no thanks")));
}

// A new click while the data goes out drops the connection; the log's entry for the data
// ends with what had gone out, and the next session's entries follow on lines of their own.
void SmtpSessionTest::sendMailDuringData_endsTheLogEntryAndStartsOver()
{
    const QByteArray file = awkwardMessage(3 << 20);
    Harness h;
    h.connection.holdWrites = true;
    h.put("m.eml", file);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 ok\r\n", "354 go\r\n" });
    const QByteArray sentSoFar = h.connection.wire.mid(h.connection.wire.indexOf("DATA\r\n") + 6);
    QVERIFY(!sentSoFar.isEmpty());
    h.session.SendMail(QStringLiteral("smtp.test"));
    QCOMPARE(h.connection.abortCount, 2);
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingGreeting));
    h.connection.drain(1 << 30); // nothing more of the old message may follow
    QVERIFY(h.connection.wire.endsWith(sentSoFar));
    h.reply("220 ready\r\n");
    QVERIFY(h.logFile().endsWith(sentSoFar + "\r\n220 ready\r\n\r\nHELO [127.0.0.1]\r\n\r\n"));
}

QTEST_MAIN(SmtpSessionTest)
#include "tst_smtpsession.moc"
