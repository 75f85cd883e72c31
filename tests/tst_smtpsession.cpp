// The SMTP send session and its log, driven by a scripted connection.
#include "smtp/OutboxReader.h"
#include "smtp/SmtpLog.h"
#include "smtp/SmtpSession.h"
#include "smtp/Transparency.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "window/OutboxListing.h"
#include "window/StatusBox.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

const QByteArray fileA
    = "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n\r\nHello Bob\r\n";
const QByteArray fileB
    = "From: carol@example.com\r\nTo: Dave <dave@example.org>\r\n\r\n.hidden dot\r\nend";

struct Harness {
    Harness()
        : reader(listing)
        , log(text3, listing)
        , session(connection, text3, boxes, reader)
    {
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
    RecordingBoxes boxes;
    SmtpSession session;
    QList<qint32> states;
};

} // namespace

class SmtpSessionTest : public QObject {
    Q_OBJECT
private slots:
    void twoFiles_data();
    void twoFiles();
    void noSendableFile_helloThenQuit();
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
    const QByteArray expected = "HELO 127.0.0.1\r\n"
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
    QCOMPARE(h.connection.wire, QByteArray("HELO 127.0.0.1\r\nQUIT\r\n"));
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
        QByteArray("HELO 127.0.0.1\r\nMAIL FROM:<alice@example.com>\r\nQUIT\r\n"));
}

void SmtpSessionTest::refusedData_resetsAndGoesOn()
{
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", fileB);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    for (const char *reply : { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n",
             "550 no such user\r\n", "503 no valid recipients\r\n", "250 reset\r\n" })
        h.reply(reply);
    QCOMPARE(h.connection.wire,
        QByteArray("HELO 127.0.0.1\r\nMAIL FROM:<alice@example.com>\r\n"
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
    QCOMPARE(h.connection.wire, QByteArray("HELO 127.0.0.1\r\n"));
    h.connection.serverSends("250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO 127.0.0.1\r\nQUIT\r\n"));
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
    QCOMPARE(h.connection.wire, QByteArray("HELO 127.0.0.1\r\nMAIL FROM:<alice@example.com>\r\n"));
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
    QCOMPARE(h.connection.wire, QByteArray("HELO 127.0.0.1\r\nQUIT\r\n"));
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
                                "HELO 127.0.0.1\r\n\r\n"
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
    const QByteArray once = "220 ready\r\n\r\nHELO 127.0.0.1\r\n\r\n250 hello\r\n\r\n"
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
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.connection.waitingMs, -1);
    // A new Send Mail starts cleanly.
    h.connection.failSends = false;
    h.connection.wire.clear();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO 127.0.0.1\r\n"));
    QCOMPARE(h.boxes.boxes.size(), 1);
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
    QCOMPARE(h.boxes.boxes[0].text, QStringLiteral("Winsock Error: #10061\r\nConnection refused."));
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

QTEST_MAIN(SmtpSessionTest)
#include "tst_smtpsession.moc"
