// SPDX-License-Identifier: GPL-3.0-or-later
// The SMTP send session and its log, driven by a scripted connection.
#include "files/OutboxListing.h"
#include "net/SocketFailure.h"
#include "outbox/AddressList.h"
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
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// Ends in CR LF. Since the end of data brings a CR LF of its own, this text goes out as itself
// followed by CR LF, a dot and CR LF, which leaves an empty line before the dot.
const QByteArray fileA
    = "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\n\r\nHello Bob\r\n";
// Covers two cases that fileA does not: a body line that starts with a dot, which goes out with
// the dot doubled, and a last line without a line end, which gets its CR LF from the end of data.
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
    // The status box is kept by reference and read at the moment of each show(), so it has to
    // outlive this object. Harness sees to that by declaring text3 before boxes.
    explicit WatchingBoxes(const StatusBox &status)
        : m_status(status)
    {
    }
    // Returns at once instead of waiting for a click, so the code that shows a box runs on to its
    // end within the same call. The two lists grow together: statusWhenShown[i] belongs to
    // boxes[i].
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

// The window's parts around a scripted connection. A test puts files, calls list(), starts
// session.SendMail() and then feeds replies; wire and sends of the connection show what went out,
// and boxes what the user was told. The callbacks set up in the constructor hold this object's
// address, so a Harness must stay where it was made.
struct Harness {
    Harness()
        : reader(listing)
        , log(listing)
        , boxes(text3)
        , session(connection, text3, boxes, reader)
    {
        // From here on whatever the session shows in the status box becomes an entry of smtp.log.
        // The session itself gets the log a few lines below, for the waiting alone.
        feedSmtpLog(text3, log);
        // As the window wires it: no reply is judged before the log holds what came before it.
        // The log writes on a worker; each event is handled whole, the log's news included,
        // before the server sends more.
        session.setLog(&log);
        connection.afterDelivery = [this] { log.settleWrites(); };
        // A failed append is reported through the session, so it ends up among the same recorded
        // boxes as the session's own failures. The session is also the context object: the
        // connection is cut when it is destroyed.
        QObject::connect(&log, &SmtpLog::appendFailed, &session,
            [this](const FileError &e) { session.reportFailure(e.description); });
    }

    // Writes the bytes as they are, with no translation of line ends, since many tests depend on
    // whether a line ends in LF or CR LF. A QVERIFY that fails in here returns from this helper
    // alone; the test goes on, already marked as failed.
    void put(const char *name, const QByteArray &bytes)
    {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // To be called once the files are in the folder. The listing stays as it was made here even if
    // a file is replaced afterwards, which mailLikeFilesPassedOver_areNamedWithTheReason() makes
    // use of. setPath() gives something false on success, hence the negation.
    void list() { QVERIFY(!listing.setPath(outbox.path())); }

    // A log that does not exist and an empty one both give an empty array. A test that needs to
    // tell them apart has to look at the folder itself.
    QByteArray logFile() const
    {
        log.settleWrites(); // what the log's worker was given is in the file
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
        settle();
        // The state is noted after settle(), when the session has done what the reply led to. A
        // test that pushes the state once before its first reply gets a list one longer than its
        // replies, in which entry n is the state after n replies.
        states.push_back(session.smtpState());
    }
    // A file's data is read on a worker: what the session sends of it waits for the pieces.
    void settle()
    {
        // A limit against hanging. When it runs out nothing is reported here: the loop ends, and
        // the comparison that follows in the test fails on what is missing.
        const QDeadlineTimer deadline(30'000);
        while (session.waitsForData() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        log.settleWrites(); // and the replies that waited for the log are judged
    }

    // The order of the members matters. They are built from the top down, and later ones take
    // references to earlier ones; they are destroyed from the bottom up, so the session goes first
    // and the folder, with smtp.log in it, is removed last.
    QTemporaryDir outbox;
    OutboxListing listing;
    OutboxReader reader;
    StatusBox text3;
    // Mutable so that the const logFile() can have the worker's writes settled before it reads the
    // file.
    mutable SmtpLog log;
    FakeConnection connection;
    WatchingBoxes boxes;
    SmtpSession session;
    // Filled by reply(), and by tests that also want the state before the first reply.
    QList<qint32> states;

    void replies(const QByteArrayList &all)
    {
        for (const QByteArray &one : all)
            reply(one);
    }
    // The one box that says what was not delivered.
    QString reportBox() const
    {
        // Takes the first box with the exclamation icon and passes over critical ones, so a socket
        // or log failure is not mistaken for the report. An empty string means there was none.
        // Where the report shares a box with a socket failure, the icon is critical and the test
        // has to read boxes directly.
        for (const ShownBox &box : boxes.boxes) {
            if (box.icon == BoxIcon::Exclamation)
                return box.text;
        }
        return {};
    }
};

// A server on the scripted connection for whole sessions: it answers every command the
// session puts on the wire, in order, one reply at a time, greets every new connection, and
// keeps each message it takes with its envelope. Its limits are those of real servers: so
// many recipients a transaction, so many messages a connection, a largest message (SIZE).
struct LimitedServer {
    explicit LimitedServer(FakeConnection &fake)
        : connection(fake)
    {
    }

    // One message as the server received it: dots undone, line ends as sent, the CR LF before the
    // closing dot included. The number tells on which connection it came, counted from 1.
    struct Taken {
        QByteArray from;
        QByteArrayList to;
        QByteArray data;
        int connection = 0;
    };

    FakeConnection &connection;
    bool pipelining = false; // offered in the EHLO reply
    qint64 sizeLimit = -1; // "SIZE n" in the EHLO reply; -1: not offered
    int recipientLimit = 0; // RCPT TO past this many in a transaction gets recipientRefusal
    QByteArray recipientRefusal = "452 4.5.3 Error: too many recipients\r\n";
    int messagesPerConnection = 0; // the MAIL FROM after this many gets mailRefusal
    int freshRefusalFrom = 0; // from this connection on, even the first MAIL gets it
    QByteArray mailRefusal = "421 4.7.0 too many messages, closing\r\n";
    QByteArray endOfDataReply = "250 2.0.0 queued\r\n";
    int greetingRefusedFrom = 0; // from this connection on, the greeting refuses
    bool offerAuth = false; // AUTH PLAIN, which takes any login

    QList<Taken> taken;
    // Refused MAIL FROM commands are in here too, since the size is noted before the limits are
    // looked at.
    QList<qint64> declaredSizes; // SIZE= of every MAIL FROM, -1 where there was none
    int recipientsPastLimit = 0; // RCPT TO received after the limit's refusal, same transaction

    // Answers until the session has ended or waits for nothing the server owes it.
    void serve(const SmtpSession &session)
    {
        // The bound of 100,000 turns ends the loop if session and server keep answering each other
        // for ever; the test then fails on its check that the session is no longer active.
        for (int turn = 0; turn < 100'000 && session.isActive(); ++turn) {
            // The connection lists every connect since it was made, so a list longer than the
            // count kept here means that the session has opened a new connection that has not been
            // greeted yet.
            if (connection.connects.size() > m_connections) {
                m_connections = int(connection.connects.size());
                // The wire is one byte string over all connections. Reading goes on from its
                // present end, so commands that the last connection still received after the
                // server had closed it are not answered on the new one.
                m_at = connection.wire.size();
                m_closed = false;
                m_onConnection = 0;
                endTransaction();
                send(greetingRefusedFrom > 0 && m_connections >= greetingRefusedFrom
                        ? QByteArray("554 5.3.2 no more connections today\r\n")
                        : QByteArray("220 limited.test ESMTP\r\n"));
                continue;
            }
            const qsizetype end = connection.wire.indexOf("\r\n", m_at);
            // Nothing is owed: either there is no complete command line yet, or this connection
            // was closed by the server and the session has not opened another.
            if (end < 0 || m_closed)
                return;
            const QByteArray line = connection.wire.mid(m_at, end + 2 - m_at);
            // Moved on before the answer is given, because the reply reaches the session at once
            // and it may put its next command on the wire during the call.
            m_at = end + 2;
            answer(line);
        }
    }
    int connections() const { return m_connections; }

private:
    // A 421 or a 221 is the last reply on a connection. Other refusals, such as the 554 greeting,
    // leave it open, so a QUIT that follows them is still read and answered.
    void send(const QByteArray &reply)
    {
        if (reply.startsWith("421") || reply.startsWith("221"))
            m_closed = true; // and it reads no more of this connection
        connection.serverSends(reply);
    }
    // Forgets the sender, the recipients and both refusal marks. The count of messages on the
    // connection stays, since the limit on messages runs over many transactions.
    void endTransaction()
    {
        m_from.clear();
        m_to.clear();
        m_mailRefused = false;
        m_limitReached = false;
    }
    void answer(const QByteArray &line)
    {
        // Between the 354 and the line with the lone dot, lines are content and not commands, even
        // when they read like one.
        if (m_inData) {
            if (line != ".\r\n") {
                // Undoes the doubled dots: "..hidden dot" arrives and ".hidden dot" is stored. The
                // stored data thus has the size of the message without the added dots, which is
                // what the size test compares with SIZE=.
                m_data += line.startsWith('.') ? line.mid(1) : line;
                return;
            }
            m_inData = false;
            // Only an accepted message is stored and counted towards messagesPerConnection. It is
            // stored before endTransaction() clears the sender and the recipients it is made of.
            if (endOfDataReply.startsWith("250")) {
                taken.push_back({ m_from, m_to, m_data, m_connections });
                ++m_onConnection;
            }
            endTransaction();
            send(endOfDataReply);
            return;
        }
        // Four letters tell the commands apart that the session uses; MAIL FROM and RCPT TO are
        // known by their first word.
        const QByteArray verb = line.left(4).toUpper();
        if (verb == "EHLO") {
            // The line for 8BITMIME comes last and has a space behind its code, so the reply ends
            // properly whichever of the optional lines stand before it. Those have the hyphen.
            send("250-limited.test\r\n" + QByteArray(pipelining ? "250-PIPELINING\r\n" : "")
                + (sizeLimit >= 0 ? "250-SIZE " + QByteArray::number(sizeLimit) + "\r\n" : "")
                + (offerAuth ? "250-AUTH PLAIN\r\n" : "") + "250 8BITMIME\r\n");
        } else if (verb == "AUTH") {
            send("235 2.7.0 ok\r\n");
        } else if (verb == "HELO" || verb == "RSET") {
            endTransaction();
            send("250 ok\r\n");
        } else if (verb == "MAIL") {
            endTransaction();
            const qsizetype size = line.indexOf(" SIZE=");
            // The 6 is the length of " SIZE=". What follows up to the end of the line is read as
            // the number, with the CR LF trimmed off; anything else behind it would make
            // toLongLong() give 0.
            declaredSizes.push_back(size < 0 ? -1 : line.mid(size + 6).trimmed().toLongLong());
            // Messages taken are counted, not MAIL FROM commands. With a limit of 2, the third
            // MAIL FROM on a connection is refused if two messages went through before it.
            const bool past = messagesPerConnection > 0 && m_onConnection >= messagesPerConnection;
            const bool fresh = freshRefusalFrom > 0 && m_connections >= freshRefusalFrom;
            if (past || fresh) {
                // Remembered because a pipelining client may already have sent RCPT TO and DATA
                // behind this command. They get refusals of their own until the next transaction
                // begins.
                m_mailRefused = true;
                send(mailRefusal);
                return;
            }
            // "MAIL FROM:<" is 11 characters long, so the address runs from there to the first
            // ">"; a SIZE= behind it is left out.
            m_from = line.mid(11, line.indexOf('>') - 11);
            send("250 2.1.0 ok\r\n");
        } else if (verb == "RCPT") {
            if (m_mailRefused) {
                send("503 5.5.1 need MAIL\r\n");
                return;
            }
            // Counts what arrives after the limit was named. With a limit of 2 the third RCPT TO
            // is refused and sets the mark, and a fourth is the first to be counted. Without
            // pipelining there should be none.
            if (m_limitReached)
                ++recipientsPastLimit;
            if (recipientLimit > 0 && m_to.size() >= recipientLimit) {
                m_limitReached = true;
                send(recipientRefusal);
                return;
            }
            // "RCPT TO:<" is 9 characters long. Refused addresses never get into the list, so its
            // size is the number of recipients accepted so far.
            m_to.push_back(line.mid(9, line.indexOf('>') - 9));
            send("250 2.1.5 ok\r\n");
        } else if (verb == "DATA") {
            // The data is asked for only if there is someone to deliver it to, so a transaction
            // whose sender was refused cannot end as a message taken.
            if (m_mailRefused || m_to.isEmpty()) {
                send("554 5.5.1 no valid recipients\r\n");
                return;
            }
            m_inData = true;
            m_data.clear();
            send("354 go ahead\r\n");
        } else if (verb == "QUIT") {
            send("221 bye\r\n");
        } else {
            send("502 unknown\r\n");
        }
    }

    // Behind the connection's list of connects until serve() runs for the first time; that
    // difference is what makes it greet the first connection.
    int m_connections = 0;
    // The place in the connection's wire up to which commands have been answered.
    qsizetype m_at = 0;
    bool m_closed = false;
    bool m_inData = false;
    int m_onConnection = 0;
    QByteArray m_from;
    QByteArrayList m_to;
    QByteArray m_data;
    bool m_mailRefused = false;
    bool m_limitReached = false;
};

// "<to>" once for every recipient of every message taken, with the message's first body line.
QStringList deliveries(const QList<LimitedServer::Taken> &taken)
{
    QStringList all;
    for (const LimitedServer::Taken &message : taken) {
        // The body starts 4 bytes after the first empty line is found, behind its CR LF CR LF.
        const QByteArray body = message.data.mid(message.data.indexOf("\r\n\r\n") + 4);
        for (const QByteArray &to : message.to)
            all.push_back(QString::fromLatin1(to + ' ' + body.left(body.indexOf("\r\n"))));
    }
    // Sorted, so that the order of transactions and connections does not matter to a comparison.
    // Duplicates stay: a recipient who got a message twice is in the list twice, which is how the
    // tests find that nobody was served double or left out.
    all.sort();
    return all;
}

} // namespace

// The tests are independent of each other: those that run a session build a Harness of their own,
// with its own folder and connection. A slot whose name ends in _data supplies the rows for the
// slot named without that ending; Qt Test pairs them by name and runs the second once for each
// row, so the two must be renamed together.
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

    void serverClosing_oneBoxAndNoCommandAfter421_data();
    void serverClosing_oneBoxAndNoCommandAfter421();
    void serverClosing_betweenFiles_isQuoted();
    void serverClosing_beforeTheLogin_data();
    void serverClosing_beforeTheLogin();
    void recipientLimit_theRestGoInTheNextTransactions_data();
    void recipientLimit_theRestGoInTheNextTransactions();
    void messageLimit_theSessionGoesOnOnANewConnection_data();
    void messageLimit_theSessionGoesOnOnANewConnection();
    void sizeLimit_largerFileNamedAndMailFromDeclaresTheSize_data();
    void sizeLimit_largerFileNamedAndMailFromDeclaresTheSize();

    void dataInPieces_data();
    void dataInPieces();
    void dataInPieces_fileChanged_data();
    void dataInPieces_fileChanged();
    void replyDuringData_isTakenAfterTheData();
    void closingDuringData_noMoreOfTheMessageGoes();
    void sendMailDuringData_endsTheLogEntryAndStartsOver();
    void addressParserMissing_addressesAreNeitherTakenNorDropped();
};

void SmtpSessionTest::twoFiles_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("whole replies") << 0;
    // With replies cut into single bytes the session has to come to the same states and the same
    // wire as with whole ones, so test and expected values are shared by both rows.
    QTest::newRow("single bytes") << 1;
}

void SmtpSessionTest::twoFiles()
{
    QFETCH(int, pieceSize);
    // One file ending in .eml, one in .txt, and one without a header. The third is passed over:
    // after the second message QUIT follows, with no command for it.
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
    // The first entry is the state before any reply, the other eleven follow one reply each. State
    // 1 comes up after the greeting and again after each 354: the reply to HELO and the one to a
    // message's data are both followed by the next file, or by QUIT when there is none. State 5
    // stays after the 221.
    QCOMPARE(h.states, QList<qint32>({ 0, 1, 2, 3, 4, 1, 2, 3, 4, 1, 5, 5 }));
    // The two messages end differently on the wire. fileA brings its own last CR LF, so an empty
    // line stands before the dot; fileB has none, so "end" is followed directly by the CR LF of
    // the end of data.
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
    // The one abort is that of SendMail() itself, which drops whatever connection there was before
    // it opens a new one. The one close comes with the reply to QUIT.
    QCOMPARE(h.connection.abortCount, 1);
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(!h.session.isActive());
    // The box shows the last text alone; the whole exchange is kept in the log.
    QCOMPARE(h.text3.text(), QByteArray("221 bye\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
}

// HELO goes out before the outbox is searched for a file, so a server is greeted even when there
// turns out to be nothing to send. The reply to HELO is then answered with QUIT in place of MAIL
// FROM.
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
    // The state is left at 5 when the session is over. Whether a session runs is told by
    // isActive(), not by the state.
    QCOMPARE(h.session.smtpState(), qint32(5));
}

// A greeting other than 220 skips HELO altogether. The session still says QUIT and waits for its
// reply, which is why the state is 5 and not back at 0.
void SmtpSessionTest::refusedGreeting_quitsWithoutHello()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("554 go away\r\n");
    QCOMPARE(h.connection.wire, QByteArray("QUIT\r\n"));
    QCOMPARE(h.session.smtpState(), qint32(5));
}

// A refused sender ends the session although a second file is waiting. This differs from a refused
// recipient or a refused DATA, after which the transaction is reset and the next file gets its
// turn.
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

// When DATA is refused the server still holds the sender and the recipient of this transaction.
// RSET clears them, and the next MAIL FROM waits for the reply to it.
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
    // State 2 is the wait for the reply to MAIL FROM, here that of the second file.
    QCOMPARE(h.session.smtpState(), qint32(2));
}

void SmtpSessionTest::multiLineReply_isOneReply()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    // The piece ends right behind a code and its hyphen, in the middle of the second line. A
    // gatherer that judged lines before they were complete would take it for something else.
    h.connection.serverSends("220-first line\r\n220-");
    QVERIFY(h.connection.wire.isEmpty());
    h.connection.serverSends("second\r\n220 last\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO [127.0.0.1]\r\n"));
    // Has the form of an EHLO reply, but the plain form said HELO: the lines are read as one
    // positive reply, and the outbox being empty, QUIT follows.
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
    // The text's own line end is kept and the end of data adds another, so the receiver gets an
    // empty line at the end of the message.
    QTest::newRow("ends in CR LF") << QByteArray("a\r\n") << QByteArray("a\r\n\r\n.\r\n");
    QTest::newRow("lone dot") << QByteArray("a\r\n.\r\nb") << QByteArray("a\r\n..\r\nb\r\n.\r\n");
    // One dot is added in front of a line that starts with one, however many dots it has: two
    // become three, and the receiver takes one off again.
    QTest::newRow("two dots") << QByteArray("..\r\n") << QByteArray("...\r\n\r\n.\r\n");
    QTest::newRow("first line") << QByteArray(".start") << QByteArray("..start\r\n.\r\n");
    // A line end of LF alone or CR alone goes out as CR LF. The next rows show that a CR in front
    // of a CR LF counts as a line end of its own, which gives two.
    QTest::newRow("bare LF") << QByteArray("a\nb") << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("bare CR") << QByteArray("a\rb") << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QByteArray("a\r\n\r\nb\r\n.\r\n");
    // A lenient server could take LF, dot, CR LF for the end of the data and read the next line as
    // a command. The LF becomes CR LF first, which puts the dot at the start of a line, and there
    // it is doubled. The order matters: doubling dots before mending line ends would miss it.
    QTest::newRow("smuggling") << QByteArray("x\n.\r\nMAIL FROM:<e@vil>")
                               << QByteArray("x\r\n..\r\nMAIL FROM:<e@vil>\r\n.\r\n");
    // The first LF turns into CR LF, the dot is doubled, the second LF turns into CR LF, and then
    // the end of data follows with its own CR LF.
    QTest::newRow("bare LF then dot") << QByteArray("x\n.\n") << QByteArray("x\r\n..\r\n\r\n.\r\n");
    QTest::newRow("empty") << QByteArray() << QByteArray("\r\n.\r\n");
    // Bytes above 127 and NUL pass unchanged. The lengths are given because of the NUL: 5 bytes of
    // text, and 5 more for CR LF, dot, CR LF.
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
    // The index already points behind a.eml, which is open and whose MAIL FROM has gone out.
    QCOMPARE(h.reader.fileIndex(), qint16(1));
    h.connection.serverSends("250 o"); // half a reply, dropped with the connection
    h.session.SendMail(QStringLiteral("smtp.test"));
    QCOMPARE(h.session.smtpState(), qint32(0));
    // SendMail() puts the reader back to the start, so a file that was under way in the dropped
    // session is offered again from its beginning.
    QCOMPARE(h.reader.fileIndex(), qint16(0));
    QCOMPARE(h.connection.connects.size(), 2);
    // The scripted wire runs on across connections; it is emptied so that the comparison sees the
    // second session alone. Had the half reply been kept, "250 o" and "220 ready" would have been
    // read as one line with the code 250, and QUIT would have followed instead of HELO.
    h.connection.wire.clear();
    h.reply("220 ready\r\n");
    h.reply("250 hello\r\n");
    QCOMPARE(
        h.connection.wire, QByteArray("HELO [127.0.0.1]\r\nMAIL FROM:<alice@example.com>\r\n"));
}

// The empty name is refused before anything of the running session is touched: no close, no
// connect, no change of state. The last two lines show that the old session then goes on as if
// nobody had clicked.
void SmtpSessionTest::emptyServerName_touchesNothing()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    // Closes and aborts are added up so that either way of ending the connection would be noticed.
    // The sum is taken after the first SendMail(), whose own abort is already in it.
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

// Two spaces are not an empty name. They are handed to the connection untrimmed, with the default
// port, and it is left to the connection to report what comes of it.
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
    // Every reply and command is an entry, and an entry is its text followed by an extra CR LF.
    // The message's data is a single entry with its closing dot, although it is shown in pieces.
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

// The log is continued and not started over by a second Send Mail: the same five entries stand in
// the file twice, the first session's before the second's.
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
    // Each of the seven replies brings entries that cannot be written, yet there is one box: the
    // failure is reported the first time and not repeated. The message was delivered in full all
    // the same, since the log is no condition for sending.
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
    // Sending fails from the MAIL FROM on, the command that the reply to HELO leads to. By then
    // a.eml has been opened, so the second box names it as a file whose data never went out and
    // not as one that was not tried.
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
    // -1 means that no reply is waited for. A timeout left running would later raise an error for
    // a session that is already over.
    QCOMPARE(h.connection.waitingMs, -1);
    // A new Send Mail starts cleanly.
    h.connection.failSends = false;
    h.connection.wire.clear();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.reply("220 ready\r\n");
    QCOMPARE(h.connection.wire, QByteArray("HELO [127.0.0.1]\r\n"));
    // Still the two boxes of the failed session: nothing of its failure or its report is carried
    // into the next one.
    QCOMPARE(h.boxes.boxes.size(), 2);
}

void SmtpSessionTest::endlessReply_isRefused()
{
    Harness h;
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    // Five lines more than the limit, each marked as to be continued, so the reply never ends by
    // itself. Waiting for its end would mean collecting for as long as the server sends.
    QByteArray many;
    for (int i = 0; i < SmtpSession::maximumReplyLines + 5; ++i)
        many += "220-still greeting\r\n";
    h.connection.serverSends(many);
    QCOMPARE(h.boxes.boxes.size(), 1);
    // Not even a QUIT: a server in the middle of a reply would not be listening for one. The
    // connection is closed from this side, which is the one close counted below; the abort is
    // SendMail()'s.
    QVERIFY(h.connection.wire.isEmpty());
    QCOMPARE(h.connection.abortCount, 1);
    QCOMPARE(h.connection.closeCount, 1);

    Harness longLine;
    longLine.list();
    longLine.session.SendMail(QStringLiteral("smtp.test"));
    // This line has no end. It is refused on its length alone, once more bytes are held than a
    // line may have, so a missing CR LF cannot keep the session waiting.
    longLine.connection.serverSends("220 " + QByteArray(SmtpSession::maximumReplyLine + 1, 'x'));
    QCOMPARE(longLine.boxes.boxes.size(), 1);
    QVERIFY(longLine.connection.wire.isEmpty());
}

// The error comes before the greeting and with an empty outbox, so the box holds the failure alone
// with no word about files, and the state is still that of waiting for the greeting.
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
    // Two small numbers that differ, so that waitingMs shows which of the two timeouts was chosen.
    // No time passes in the test: the connection merely records what it was asked to wait.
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
    // After the reply to the data the short timeout is back. If the long one stayed in force, a
    // server that goes silent at QUIT would hold the session for that time.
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
    // The address is put behind the tag "IPv6:" as it stands, which is why three colons follow
    // each other here.
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << QByteArray("[IPv6:::1]");
    QTest::newRow("IPv6") << QStringLiteral("2001:db8::25") << QByteArray("[IPv6:2001:db8::25]");
    // The zone names an interface of this computer and means nothing to the server, so everything
    // from the percent sign on is left out.
    QTest::newRow("IPv6 with a zone")
        << QStringLiteral("fe80::1%eth0") << QByteArray("[IPv6:fe80::1]");
    // An IPv4 address in its IPv6 form is given as plain IPv4, without the tag.
    QTest::newRow("IPv4-mapped") << QStringLiteral("::ffff:192.0.2.1") << QByteArray("[192.0.2.1]");
}

void SmtpSessionTest::helloName()
{
    QFETCH(QString, localIp);
    QFETCH(QByteArray, name);
    // Qualified since the slot of the same name hides the function inside the class.
    QCOMPARE(tandemlark::helloName(localIp), name);
}

void SmtpSessionTest::recipients_oneRcptEachAndNoBccInTheData()
{
    // Seven addresses are named, but two of them are repeats: Bob again in Cc with his domain in
    // capitals, and Jane again in Bcc. Quoted commas and a comment in parentheses are in it as
    // well, and the fields Cc and Bcc are folded over two lines.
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
    // State 3 comes up five times: after MAIL FROM is accepted and after each of the first four
    // recipients, as another RCPT TO follows. The reply for the fifth leads to DATA and state 4.
    // The 251 among them counts as accepted, like a 250.
    QCOMPARE(h.states, QList<qint32>({ 0, 1, 2, 3, 3, 3, 3, 3, 4, 1, 5, 5 }));
    // The Bcc field is gone with its continuation line, which starts with a tab; the other fields
    // keep their folding. Its addresses still appear on the wire below as RCPT TO, which is how
    // the blind copies are delivered.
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
    // Bcc is taken out of what is sent and not out of the file, so a later Send Mail still finds
    // all the recipients.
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
    // The refusal of b neither stops the other recipients nor the message: c is still asked for,
    // and DATA follows since at least one recipient was accepted.
    QVERIFY(h.connection.wire.contains("RCPT TO:<c@x.test>\r\nDATA\r\n"));
    QVERIFY(h.connection.wire.endsWith("hi\r\n\r\n.\r\nQUIT\r\n"));
    // The failure has been known for several replies by now, but the report is kept back until the
    // session has ended.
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
    // The one DATA belongs to b.eml. With no recipient accepted for a.eml the data is never
    // offered, so the server has no chance to refuse it a second time.
    QCOMPARE(h.connection.wire.count("DATA\r\n"), 1);
    QVERIFY(!h.connection.wire.contains("first"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    // A reply of several lines is put into one line of the box, its line ends replaced by a space,
    // so each recipient keeps to a single line.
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
    // The number of replies before the one judged decides which command it answers: none for the
    // greeting, two for MAIL FROM, three for RCPT TO.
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
    // The opposite of the row before it: the first line decides here too, so a later 220 does not
    // help.
    QTest::newRow("greeting 554- then 220")
        << atGreeting << QByteArray("554-go away\r\n220 or stay\r\n") << quit;
    QTest::newRow("greeting 22") << atGreeting << QByteArray("22\r\n") << quit;
    // The characters judged are "2 2", which is no number, so it is a refusal like any other
    // greeting without a code.
    QTest::newRow("greeting 2 20") << atGreeting << QByteArray("2 20\r\n") << quit;
    QTest::newRow("MAIL 250OK") << atMail << QByteArray("250OK\r\n") << rcpt;
    // 251 is accepted for a recipient, as a row below shows, but not for a sender: MAIL FROM takes
    // a 250 and nothing else.
    QTest::newRow("MAIL 251") << atMail << QByteArray("251 ok\r\n") << quit;
    QTest::newRow("RCPT 250") << atRcpt << QByteArray("250 ok\r\n") << data;
    QTest::newRow("RCPT 251") << atRcpt << QByteArray("251 will forward\r\n") << data;
    QTest::newRow("RCPT multi-line 550 then 250")
        << atRcpt << QByteArray("550-hmm\r\n250 ok after all\r\n") << reset;
    QTest::newRow("RCPT multi-line 250 then 550")
        << atRcpt << QByteArray("250-ok\r\n550 no\r\n") << data;
    QTest::newRow("RCPT 2500") << atRcpt << QByteArray("2500 ok\r\n") << data;
    QTest::newRow("RCPT 25") << atRcpt << QByteArray("25\r\n") << reset;
    // Anything but 250 and 251 counts as a refusal of the recipient. Since it is the file's sole
    // recipient, RSET follows and no DATA.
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
    // Commands sent so far are counted first, so that the comparison holds exactly what the judged
    // reply led to: one command, no more and no less.
    const qsizetype sent = h.connection.sends.size();
    h.reply(judged);
    QCOMPARE(h.connection.sends.mid(sent), QByteArrayList { next });
}

void SmtpSessionTest::endOfDataReply_judgedByItsFirstThreeCharacters_data()
{
    // An empty report means that the reply counts as acceptance. As elsewhere the first three
    // characters of the first line decide, so a 554 in the second line changes nothing.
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
    // The same script serves both outcomes. A message refused after its data needs no RSET,
    // because the transaction is over with that reply; the next reply therefore answers the MAIL
    // FROM of b.eml in either case.
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        endReply, "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" });
    // A refused message does not stop the session: the next file follows.
    QCOMPARE(h.connection.wire.count("\r\n.\r\n"), 2);
    QCOMPARE(h.reportBox(), report);
    QCOMPARE(h.boxes.boxes.size(), report.isEmpty() ? 0 : 1);
}

// Four files, four fates: a.eml was delivered and goes unmentioned, b.eml is named with the
// refusal, c.eml is listed as not tried, and d.txt is left out since it could not have been sent
// in any case.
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
    // The box waits for the reply to QUIT, as in a session that went through.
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
    // The parameters stand in parentheses, so they are comments of the header. They are dropped
    // and the bare addresses are used.
    h.put("p.eml", "From: <p@x.test> (SIZE=999)\r\nTo: q@y.test (NOTIFY=NEVER)\r\n\r\nhi\r\n");
    // Parameters written after the address are no comment: the From line is unreadable.
    h.put("s.eml", "From: <s@x.test> SIZE=999\r\nTo: q@y.test\r\n\r\nhi\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n" });
    // The first send is HELO; the comparison starts behind it. Whole commands are compared, so a
    // parameter behind either address would show.
    QCOMPARE(h.connection.sends.mid(1),
        QByteArrayList({ "MAIL FROM:<p@x.test>\r\n", "RCPT TO:<q@y.test>\r\n" }));
    h.replies({ "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" });
    QVERIFY(h.connection.wire.endsWith("\r\n.\r\nQUIT\r\n"));
    QVERIFY(!h.connection.wire.contains("s@x.test"));
    // The line about sending the files again is missing here on purpose of the wording: s.eml is
    // the one file reported, and a new Send Mail could not send it either.
    QCOMPARE(h.reportBox(),
        QStringLiteral("s.eml was not sent: unreadable From line: <s@x.test> SIZE=999."));
}

// A file that looks like mail but cannot be sent is named in the box with the reason; a file
// that is no mail stays unmentioned, and nothing of either reaches the wire or the log.
void SmtpSessionTest::mailLikeFilesPassedOver_areNamedWithTheReason()
{
    Harness h;
    // Rows of the outbox in the order the box names them: no To line, no mail at all, no empty
    // line after the header, and a To line that cannot be read as a list. In the last one even the
    // good address before the comma is not used.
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
    // Opening a pipe for reading normally blocks until someone writes to it. Nobody does here, so
    // a session that opened f.eml like a file would hang; it has to notice what the name now
    // stands for.
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    QVERIFY(QFile::remove(h.outbox.filePath(QStringLiteral("g.eml"))));
    QVERIFY(QDir(h.outbox.path()).mkdir(QStringLiteral("g.eml")));
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
        "250 queued\r\n", "221 bye\r\n" });
    // a.eml has LF line ends in its header and body and is still sendable; on the wire each has
    // become CR LF. It is the only one of the seven of which anything goes out.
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
    // File names belong in the box. The log holds what went over the connection, and the names did
    // not.
    const QByteArray logged = h.logFile();
    for (const char *name : { "b.eml", "c.txt", "d.eml", "e.eml", "f.eml", "g.eml" })
        QVERIFY2(!logged.contains(name), name);
}

// Three ways of having a To line and no one to send to. An address without a domain is named by
// itself, a line with semicolons is quoted whole because it cannot be taken apart, and an empty
// group is valid, so there is nothing to quote for c.eml.
void SmtpSessionTest::noUsableRecipient_fileIsNamedAndPassedOver()
{
    Harness h;
    h.put("a.eml", "From: ann@example.com\r\nTo: bob\r\n\r\nno domain\r\n");
    h.put("b.eml", "From: ann@example.com\r\nTo: a@x.test; b@y.test\r\n\r\nsemicolons\r\n");
    h.put("c.eml", "From: ann@example.com\r\nTo: undisclosed-recipients:;\r\n\r\nnobody\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    // Three replies are enough: all the files are passed over between the reply to HELO and the
    // next command, which is QUIT.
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
    // Decides what the test does after the greeting: a closing server gets no QUIT and the box
    // comes at once, while the others get QUIT and the box follows the reply to it.
    QTest::addColumn<bool>("closing"); // a 421: the server reads no QUIT
    QTest::newRow("421") << QByteArray("421 try later\r\n") << QStringLiteral("421 try later")
                         << true;
    QTest::newRow("garbage") << QByteArray("hello?\r\n") << QStringLiteral("hello?") << false;
    QTest::newRow("22") << QByteArray("22 almost\r\n") << QStringLiteral("22 almost") << false;
    QTest::newRow("multi-line 554") << QByteArray("554-go away\r\n220 or stay\r\n")
                                    << QStringLiteral("554-go away 220 or stay") << false;
    // Nothing a server sends can break, colour or reorder the box's own lines.
    QTest::newRow("control and bidirectional characters")
        << QByteArray("554 \x1b[31mno\x7f\xc2\x85 \xe2\x80\xae"
                      "evil\xe2\x81\xa6 a\nb\rc\0d\r\n",
               35)
        << QStringLiteral("554 \u241b[31mno\u2421<U+0085> <U+202E>evil<U+2066> a\u240ab\u240dc"
                          "\u2400d")
        << false;
}

void SmtpSessionTest::refusedGreeting_boxQuotesIt()
{
    QFETCH(QByteArray, greeting);
    QFETCH(QString, quoted);
    QFETCH(bool, closing);
    Harness h;
    h.put("a.eml", fileA);
    // Never sendable: none is named among the files not tried.
    h.put("b.eml", "From: a@x.test\r\nSubject: no To\r\n\r\nbody\r\n");
    h.put("c.eml", "From: a@x.test\r\nTo: nobody\r\n\r\nno address\r\n");
    h.put("note.txt", "Buy milk.\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    // The greeting is judged before any file has been offered. To list the files not tried, the
    // session still has to find out which of them could have been sent, which is why three
    // unsendable ones are in the outbox.
    h.reply(greeting);
    QCOMPARE(h.connection.wire, closing ? QByteArray() : QByteArray("QUIT\r\n"));
    QCOMPARE(h.session.isActive(), !closing);
    // The log gets the bytes unchanged, control characters included. Making them visible is done
    // for the box alone.
    QVERIFY(h.logFile().startsWith(greeting + "\r\n")); // logged as it came
    if (!closing) {
        QVERIFY(h.boxes.boxes.isEmpty());
        h.reply("221 bye\r\n");
    }
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    // In the quoted text a control character is shown by its picture, 0x1b as U+241B, and those
    // without one by their number, as in <U+0085>. The text keeps to its one line whatever the
    // server sent.
    QCOMPARE(h.boxes.boxes[0].text,
        "The outbox was not sent: the server did not greet with 220. It said:\n    " + quoted
            + "\nNot tried, since the session ended early: a.eml." + sentAgain);
}

// smtp.log names no file: the box names each one, the first five with what befell them.
void SmtpSessionTest::largeOutbox_boxNamesEveryFile()
{
    // The numbers are padded to two digits so that the names sort in the order of the loop; with
    // plain numbers 10 would come before 2 in an order by text.
    Harness h;
    for (int i = 0; i < 12; ++i)
        h.put(qPrintable(QStringLiteral("%1.eml").arg(i, 2, 10, QLatin1Char('0'))), fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n" });
    // Every one of the twelve messages is refused after its data, which does not end the session,
    // so the report has twelve failures of the same kind.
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
    // The log has the refusals but cannot tell which file they belong to, so pointing the user
    // there would not help.
    QVERIFY(!h.reportBox().contains(QLatin1String("smtp.log")));
}

// Names only up to what a box can hold; the rest are counted.
void SmtpSessionTest::hugeOutbox_boxStaysBounded()
{
    Harness h;
    // Long names make the limit on the length bite, not the number of files: 200 characters, two
    // digits and ".eml" are 206.
    const QString stem(200, u'n');
    for (int i = 0; i < 40; ++i)
        h.put(qPrintable(QStringLiteral("%1%2.eml").arg(stem).arg(i, 2, 10, QLatin1Char('0'))),
            fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n" });
    for (int i = 0; i < 20; ++i)
        h.replies({ "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "554 no\r\n" });
    // Twenty files, 0 to 19, were refused after their data. The 21st is refused at MAIL FROM,
    // which ends the session with 19 files not tried.
    h.replies({ "553 sender refused\r\n", "221 bye\r\n" });
    const QString report = h.reportBox();
    const auto name = [&stem](int i) {
        return QStringLiteral("%1%2.eml").arg(stem).arg(i, 2, 10, QLatin1Char('0'));
    };
    // Each name is 206 characters: nine of the sixteen files named only fit in 2000.
    QStringList named;
    // Files 0 to 4 are told with their reasons, so names alone begin with 5. Nine names and eight
    // separators of two characters come to 1870, and a tenth would make 2078. Seven of the sixteen
    // are therefore counted.
    for (int i = 5; i < 14; ++i)
        named << name(i);
    const QStringList lines = report.split(u'\n');
    // Five lines of reasons, one with the names, one for the files not tried, and the closing
    // sentence.
    QCOMPARE(lines.size(), 5 + 3);
    QCOMPARE(lines[5],
        QStringLiteral("Also not delivered, or not to every recipient: %1 and 7 more.")
            .arg(named.join(QStringLiteral(", "))));
    // None of the 19 is named. The room for names is shared by both lists, and the first has used
    // it up.
    QCOMPARE(lines[6], QStringLiteral("Not tried, since the session ended early: 19 more."));
    // sentAgain starts with a line end, which split() has taken away, so it is put back for the
    // comparison.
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
    // The first 250 after HELO's reply accepts the sender of r.eml. Its seven recipients are then
    // refused one by one, and the reset follows.
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n" });
    for (int i = 0; i < 7; ++i)
        h.reply("550 no such user\r\n");
    h.replies({ "250 reset\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n",
        "221 bye\r\n" });
    QString refused;
    for (int i = 1; i <= 5; ++i)
        refused += QStringLiteral("    <r%1@x.test>: 550 no such user\n").arg(i);
    // u1 to u6 have no domain and are sorted out before any RCPT TO. They are in no reply and no
    // log entry, so the sixth is counted without a word about smtp.log.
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
    // The seventh recipient is not in the box but is in the log with its reply, as the box
    // promises; u6, which was never sent, is not.
    QVERIFY(h.logFile().contains("RCPT TO:<r7@x.test>\r\n\r\n550 no such user\r\n"));
    QVERIFY(!h.logFile().contains("RCPT TO:<u6"));
}

void SmtpSessionTest::refusedHello_quitsAndOneBoxNamesEveryFile_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArrayList>("before"); // the replies before the refused greeting
    // Set for the one row in which the refusal comes after STARTTLS. The greeting is sent a second
    // time there, over the secured connection, and it is the second one that is refused.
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
    // The box shows the reply without its CR LF, hence the trimming.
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
    // A login is given in all the rows, though none gets as far as using it: the refusal comes
    // first. The last line of the test checks that it is not kept once the session is over.
    h.session.SendMail(server, { QStringLiteral("ann"), QStringLiteral("secret") });
    h.replies(before);
    if (startTls)
        h.connection.tlsDone();
    h.reply(refusal);
    QCOMPARE(h.connection.wire, wire);
    // The box is held back in this state, and the wire must not change any more when the reply to
    // QUIT comes in.
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingQuitReply));
    QVERIFY(h.boxes.boxes.isEmpty());
    h.reply("221 bye\r\n");
    QCOMPARE(h.connection.wire, wire);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    // note.txt appears nowhere in it: the list of files not tried holds the three that could have
    // been sent.
    QCOMPARE(h.boxes.boxes[0].text, box);
    QVERIFY(!h.session.holdsCredentials());
}

void SmtpSessionTest::refusedThenHungUp_oneBox_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<qint16>("number");
    // The expected text has no "Winsock Error" line, although a socket error is raised. It would
    // hide the reason behind its consequence.
    QTest::addColumn<QString>("box");
    const QString notTried
        = QStringLiteral("\nNot tried, since the session ended early: a.eml.") + sentAgain;
    // (A 421 gets no QUIT at all: see serverClosing_oneBoxAndNoCommandAfter421.)
    QTest::newRow("greeting 554, closed")
        << QByteArrayList { "554 5.3.2 shutting down\r\n" } << SocketErrorNumber::ClosedByServer
        << QStringLiteral("The outbox was not sent: the server did not greet with 220. It "
                          "said:\n    554 5.3.2 shutting down")
            + notTried;
    QTest::newRow("HELO 550, reset")
        << QByteArrayList { "220 ready\r\n", "550 5.7.1 not from your address\r\n" }
        << SocketErrorNumber::ConnectionReset
        << QStringLiteral("The outbox was not sent: the server refused this computer's greeting, "
                          "HELO [127.0.0.1], before any sender or recipient was named. It "
                          "said:\n    550 5.7.1 not from your address")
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
    // The error has to come in exactly this state, with QUIT sent and its reply outstanding. At an
    // earlier point the loss of the connection would be the news itself.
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
    // Whether the server has greeted when the error comes. For the row that uses it the session is
    // then waiting for the reply to HELO, its outbox being empty.
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("box");
    namespace N = SocketErrorNumber;
    // The words for these two errors are fetched from the function that makes them, while the
    // expected boxes spell them out, so a change of the wording is noticed here.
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
    // Three spaces name no server, so there is nothing to put in front of the description, neither
    // a host nor a port.
    QTest::newRow("host not found, a blank box")
        << QStringLiteral("   ") << false << N::HostNotFound
        << QStringLiteral("No server name was given.")
        << QStringLiteral("Winsock Error: #11001\r\nSend Mail: No server name was given.");
    // The address gets brackets in the box; without them its colons could not be told from the one
    // before the port.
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
                          "expired.\r\nUnless this computer's date is wrong, only the server's "
                          "owner can renew it.")
        // Still two paragraphs under the first line: "Nothing was sent" ends the one of why.
        << QStringLiteral("Winsock Error: #10202\r\nSend Mail: submission://smtp.example.net:587: "
                          "The certificate of the server smtp.example.net was refused: it has "
                          "expired. Nothing was sent.\r\nUnless this computer's date is wrong, "
                          "only the server's owner can renew it.");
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
    // The folder is empty, so no list of files follows and the text can be compared whole.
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
    // After the greeting alone HELO is on its way and no file has been opened, so both are listed
    // as not tried.
    QTest::newRow("at HELO") << 1
                             << QStringLiteral("Not tried, since the session ended early: a.eml, "
                                               "b.eml.")
            + sentAgain;
    // Three replies: greeting, HELO, MAIL FROM. a.eml is open by now but its data has not been
    // asked for, so it is certain that it was not sent.
    QTest::newRow("at RCPT") << 3
                             << QStringLiteral("a.eml was not sent: the session ended before its "
                                               "data went out.\n"
                                               "Not tried, since the session ended early: b.eml.")
            + sentAgain;
    // After the fifth reply, the 354, the message with its end of data is out. The server may have
    // taken it and the reply been lost, so the text says "may not" and the closing sentence warns
    // of doubles.
    QTest::newRow("after the data")
        << 5
        << QStringLiteral("a.eml may not have been sent: the session ended before the server "
                          "said whether it took the message.\n"
                          "Not tried, since the session ended early: b.eml.")
            + sentAgainToSome;
    // All but the 221 have come in and both messages are accepted. There is nothing left to
    // report, so the box has the socket error alone.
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
    // Takes the first so many replies of a session that would go through, so the number in the row
    // is also the point at which it breaks off.
    h.replies(all.mid(0, repliesBeforeTheLoss));
    h.connection.raiseError(
        SocketErrorNumber::ClosedByServer, QStringLiteral("The server closed the connection."));
    // One box: the failure, then what it left undelivered.
    const QString failure
        = QStringLiteral("Winsock Error: #10101\r\nSend Mail: smtp.test:25: The server closed "
                         "the connection.");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    // Here the failure and the report are one box with the critical icon, which reportBox() would
    // pass over; boxes[0] is read for that reason.
    QCOMPARE(h.boxes.boxes[0].text, report.isEmpty() ? failure : failure + u'\n' + report);
    QVERIFY(!h.boxes.boxes[0].text.contains(QLatin1String("QUIT")));
}

void SmtpSessionTest::serverClosing_oneBoxAndNoCommandAfter421_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArrayList>("replies"); // before the 421 or the hang-up
    QTest::addColumn<bool>("hangUp"); // the server closes without a 421
    QTest::addColumn<QString>("box");
    const QByteArray closing = "421 4.3.2 Service shutting down\r\n";
    struct Form {
        const char *name;
        QString server;
        QString shown; // as the socket box names it
        bool secure; // before the login nothing was sent, and the box says so alone
        QByteArray hello;
        // The third form differs from the second in this reply alone: it offers PIPELINING, and
        // the expected boxes have to be the same.
        QByteArray helloReply;
    };
    const QList<Form> forms = {
        { "plain", QStringLiteral("smtp.test"), QStringLiteral("smtp.test:25"), false, "HELO",
            "250 hello\r\n" },
        { "smtps", QStringLiteral("smtps://smtp.test"), QStringLiteral("smtps://smtp.test:465"),
            true, "EHLO", "250-tls.test\r\n250 8BITMIME\r\n" },
        { "smtps, pipelining", QStringLiteral("smtps://smtp.test"),
            QStringLiteral("smtps://smtp.test:465"), true, "EHLO",
            "250-tls.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n" },
    };
    // The position in this list is the number of replies that have come before the server closes.
    // "RCPT" is 3, for instance: greeting, hello and MAIL FROM are answered and the reply to RCPT
    // TO is the one that goes missing.
    const QStringList phases = { "greeting", "hello", "MAIL", "RCPT", "DATA", "after the data" };
    const QString notTriedBoth = QStringLiteral("\nNot tried, since the session ended early: "
                                                "a.eml, b.eml.");
    const QString notTriedB = QStringLiteral("\nNot tried, since the session ended early: b.eml.");
    for (const Form &form : forms) {
        const QByteArrayList script = { "220 ready\r\n", form.helloReply, "250 ok\r\n",
            "250 ok\r\n", "354 go\r\n", "250 queued\r\n" };
        for (int phase = 0; phase < phases.size(); ++phase) {
            // What the box says for a 421. It depends on how far the session was: no greeting, a
            // refused hello, or a file under way. Whether the form is a secure one makes no
            // difference, unlike for the hang-up below.
            QString said;
            if (phase == 0)
                said = QStringLiteral("The outbox was not sent: the server did not greet with "
                                      "220. It said:\n    421 4.3.2 Service shutting down")
                    + notTriedBoth;
            else if (phase == 1)
                said = QStringLiteral("The outbox was not sent: the server refused this "
                                      "computer's greeting, %1 [127.0.0.1], before any sender or "
                                      "recipient was named. It said:\n    421 4.3.2 Service "
                                      "shutting down")
                           .arg(QLatin1String(form.hello))
                    + notTriedBoth;
            else
                said = QStringLiteral("a.eml was not sent: the server ended the session: 421 "
                                      "4.3.2 Service shutting down.")
                    + notTriedB;
            // For each of three forms and six points there are two rows, a 421 and a hang-up, 36
            // in all. The names are composed since they must tell them apart in the output.
            QTest::addRow("%s, 421 at %s", form.name, qPrintable(phases[phase]))
                << form.server << script.mid(0, phase) << false << said + sentAgain;

            const QString failure = QStringLiteral("Winsock Error: #10101\r\nSend Mail: %1: The "
                                                   "server closed the connection.")
                                        .arg(form.shown);
            // Stays empty for the plain form at the greeting, where the box has the failure and
            // nothing else. The secure forms say that nothing was sent for the first two points.
            // From MAIL FROM on a.eml is open, and once its data is out the text changes to "may
            // not have been sent".
            QString left;
            if (form.secure && phase <= 1)
                left = QStringLiteral("\r\nNothing was sent: the session ended before the login.");
            else if (phase == 1)
                left = u'\n' + notTriedBoth.mid(1) + sentAgain;
            else if (phase >= 2 && phase <= 4)
                left = QStringLiteral("\na.eml was not sent: the session ended before its data "
                                      "went out.")
                    + notTriedB + sentAgain;
            else if (phase == 5)
                left = QStringLiteral("\na.eml may not have been sent: the session ended before "
                                      "the server said whether it took the message.")
                    + notTriedB + sentAgainToSome;
            QTest::addRow("%s, hang-up at %s", form.name, qPrintable(phases[phase]))
                << form.server << script.mid(0, phase) << true << failure + left;
        }
    }
}

// A 421 (RFC 5321, section 3.8) or a hang-up at any point of the session ends it with one
// box: the 421 quoted where there was one, every file not delivered named, and no word of a
// QUIT that never went. After a 421 not one more command goes out.
void SmtpSessionTest::serverClosing_oneBoxAndNoCommandAfter421()
{
    QFETCH(QString, server);
    QFETCH(QByteArrayList, replies);
    QFETCH(bool, hangUp);
    QFETCH(QString, box);
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", fileB);
    h.list();
    h.session.SendMail(server);
    h.replies(replies);
    QVERIFY(h.session.isActive());
    // Taken at this moment and not written out in the rows: with pipelining, commands may be on
    // the wire ahead of the replies they wait for. What counts is that nothing is added to them.
    const QByteArray before = h.connection.wire;
    if (hangUp) {
        h.connection.raiseError(
            SocketErrorNumber::ClosedByServer, QStringLiteral("The server closed the connection."));
    } else {
        h.reply("421 4.3.2 Service shutting down\r\n");
        QCOMPARE(h.connection.wire, before);
        QVERIFY(!h.session.isActive());
        // The server's hang-up behind its 421 adds nothing.
        h.connection.raiseError(
            SocketErrorNumber::ClosedByServer, QStringLiteral("The server closed the connection."));
    }
    // Checked for both endings; for the 421 it holds even after the hang-up that follows it.
    QCOMPARE(h.connection.wire, before);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].text, box);
    // A lost connection is a failure and gets the critical icon, with the report in the same box.
    // A 421 is an answer of the server and comes as a report.
    QCOMPARE(h.boxes.boxes[0].icon, hangUp ? BoxIcon::Critical : BoxIcon::Exclamation);
    QVERIFY(!box.contains(QLatin1String("QUIT")));
    if (!hangUp)
        QVERIFY(h.logFile().endsWith("421 4.3.2 Service shutting down\r\n\r\n"));
}

// A 421 to RSET, when no file is open, is quoted on a line of its own.
void SmtpSessionTest::serverClosing_betweenFiles_isQuoted()
{
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", fileB);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    // The sole recipient of a.eml is refused, so the session has sent RSET. a.eml is settled and
    // b.eml not yet opened, which leaves the 421 without a file it could be told with.
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "550 5.1.1 no such user\r\n" });
    QVERIFY(h.connection.wire.endsWith("RSET\r\n"));
    const QByteArray before = h.connection.wire;
    h.reply("421 4.3.2 closing\r\n");
    QCOMPARE(h.connection.wire, before);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.reportBox(),
        QStringLiteral("a.eml was not sent: the server refused every recipient:\n"
                       "    <bob@example.org>: 550 5.1.1 no such user\n"
                       "The session ended there: 421 4.3.2 closing.\n"
                       "Not tried, since the session ended early: b.eml.")
            + sentAgain);
}

void SmtpSessionTest::serverClosing_beforeTheLogin_data()
{
    // Each row stops right before a different step of the login is answered: STARTTLS, AUTH PLAIN
    // after the handshake, and the first prompt of AUTH LOGIN.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArrayList>("replies"); // before the 421
    QTest::addColumn<bool>("startTls"); // the handshake is done after them
    QTest::addColumn<QString>("box");
    const QByteArray greeting = "220 mail.test ESMTP\r\n";
    QTest::newRow("submission://, STARTTLS")
        << QStringLiteral("submission://smtp.test")
        << QByteArrayList { greeting, "250-mail.test\r\n250 STARTTLS\r\n" } << false
        << QStringLiteral("The server smtp.test refused STARTTLS, so nothing was sent: 421 4.3.2 "
                          "closing");
    QTest::newRow("submission://, AUTH PLAIN")
        << QStringLiteral("submission://smtp.test")
        << QByteArrayList { greeting, "250-mail.test\r\n250 STARTTLS\r\n", "220 go ahead\r\n",
               "250-mail.test\r\n250 AUTH PLAIN\r\n" }
        << true
        << QStringLiteral("The server smtp.test refused the login, so nothing was sent: 421 4.3.2 "
                          "closing");
    QTest::newRow("smtps://, the AUTH LOGIN prompt")
        << QStringLiteral("smtps://smtp.test")
        << QByteArrayList { greeting, "250-mail.test\r\n250 AUTH LOGIN\r\n" } << false
        << QStringLiteral("The server smtp.test refused the login, so nothing was sent: 421 4.3.2 "
                          "closing");
}

// A 421 on the way to the login gets no command either, and one box, as a refused login does.
void SmtpSessionTest::serverClosing_beforeTheLogin()
{
    QFETCH(QString, server);
    QFETCH(QByteArrayList, replies);
    QFETCH(bool, startTls);
    QFETCH(QString, box);
    Harness h;
    h.put("a.eml", fileA);
    h.list();
    h.session.SendMail(server, { QStringLiteral("ann"), QStringLiteral("secret") });
    for (qsizetype i = 0; i < replies.size(); ++i) {
        // Three replies lead up to the handshake: greeting, EHLO and the go-ahead for STARTTLS. It
        // must be done before the fourth, which answers the EHLO sent over TLS.
        if (startTls && i == 3)
            h.connection.tlsDone();
        h.reply(replies[i]);
    }
    QVERIFY(h.session.isActive());
    const QByteArray before = h.connection.wire;
    h.reply("421 4.3.2 closing\r\n");
    QCOMPARE(h.connection.wire, before);
    QVERIFY(!h.session.isActive());
    // The login is dropped together with the session, also where the server broke off before it
    // was used.
    QVERIFY(!h.session.holdsCredentials());
    QCOMPARE(h.boxes.boxes.size(), 1);
    // Critical, and without a list of files: a login that fails concerns the whole outbox, and the
    // text says that nothing was sent.
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].text, box);
}

void SmtpSessionTest::recipientLimit_theRestGoInTheNextTransactions_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<int>("recipients");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<int>("transactions"); // of the first file
    QTest::addColumn<int>("refusedForGood"); // the recipients past the first transaction
    const QByteArray postfix = "452 4.5.3 Error: too many recipients\r\n";
    const QByteArray wordsOnly = "452 Too many recipients\r\n";
    const QByteArray full = "452 4.3.1 Insufficient system storage\r\n";
    const QString plain = QStringLiteral("smtp.test");
    const QString smtps = QStringLiteral("smtps://smtp.test");
    // Two recipients go in the first transaction, two in the second and one in the third.
    QTest::newRow("plain, 5 past 2") << plain << false << 5 << 2 << postfix << 3 << 0;
    // The server gives no enhanced code here. The limit has to be recognised from the words of the
    // reply.
    QTest::newRow("plain, 5 past 2, no enhanced code")
        << plain << false << 5 << 2 << wordsOnly << 3 << 0;
    // The second transaction is full and the list is used up with it, so there must be no third
    // one without recipients.
    QTest::newRow("plain, 4 past 2: two full transactions")
        << plain << false << 4 << 2 << postfix << 2 << 0;
    QTest::newRow("smtps, 7 past 3") << smtps << false << 7 << 3 << postfix << 3 << 0;
    QTest::newRow("smtps, pipelining, 7 past 3") << smtps << true << 7 << 3 << postfix << 3 << 0;
    // More recipients than the session sends in one go, so the refusals of the limit begin while
    // others are yet to be sent. 100 go in the first transaction and 50 in the second.
    QTest::newRow("smtps, pipelining, 150 past 100, beyond one group")
        << smtps << true << 150 << 100 << postfix << 2 << 0;
    // The same 452 with a reason that has nothing to do with the number of recipients. The three
    // past the second are then refused for good, and there is one transaction.
    QTest::newRow("plain, a 452 for another reason is no limit")
        << plain << false << 5 << 2 << full << 1 << 3;
    QTest::newRow("smtps, pipelining, a 452 for another reason is no limit")
        << smtps << true << 5 << 2 << full << 1 << 3;
}

// Recipients that a server puts off because of their number (RFC 5321, section 4.5.3.1.10)
// get the message in the next transaction, MAIL FROM and DATA again, so that each has it
// exactly once; the file after it follows as before. Only the recipients refused for good are
// named in the box.
void SmtpSessionTest::recipientLimit_theRestGoInTheNextTransactions()
{
    QFETCH(QString, server);
    QFETCH(bool, pipelining);
    QFETCH(int, recipients);
    QFETCH(int, limit);
    QFETCH(QByteArray, refusal);
    QFETCH(int, transactions);
    QFETCH(int, refusedForGood);
    QByteArrayList addresses;
    for (int i = 1; i <= recipients; ++i)
        addresses.push_back("r" + QByteArray::number(i) + "@x.test");
    Harness h;
    h.put("a.eml", "From: ann@example.com\r\nTo: " + addresses.join(", ") + "\r\n\r\nfirst\r\n");
    h.put("b.eml", fileB);
    h.list();
    LimitedServer limited(h.connection);
    limited.pipelining = pipelining;
    limited.recipientLimit = limit;
    // The limit is enforced in the same way for all the rows; only the words differ in which the
    // server refuses, and they decide what the session makes of it.
    limited.recipientRefusal = refusal;
    h.session.SendMail(server);
    limited.serve(h.session);
    QVERIFY(!h.session.isActive());

    // One entry for each recipient that is to be served, with the first line of the body. As
    // deliveries() keeps duplicates, equality means that each got the message once.
    QStringList expected;
    for (qsizetype i = 0; i < addresses.size() - refusedForGood; ++i)
        expected.push_back(QString::fromLatin1(addresses[i]) + QStringLiteral(" first"));
    expected.push_back(QStringLiteral("dave@example.org .hidden dot"));
    expected.sort();
    QCOMPARE(deliveries(limited.taken), expected);
    // The one added to the count is the message of b.eml, which has to follow after the last part
    // of a.eml.
    QCOMPARE(limited.taken.size(), transactions + 1);
    for (const LimitedServer::Taken &message : limited.taken)
        QVERIFY(message.to.size() <= limit);
    QCOMPARE(h.connection.wire.count("QUIT\r\n"), 1);
    // The rest of the recipients is served on the same connection; a new one is opened for a limit
    // on messages, not for one on recipients.
    QCOMPARE(limited.connections(), 1);
    if (refusedForGood == 0) {
        // One command a reply: no RCPT TO after the reply that names the limit.
        if (!pipelining)
            QCOMPARE(limited.recipientsPastLimit, 0);
        QVERIFY2(h.boxes.boxes.isEmpty(), qPrintable(h.reportBox()));
        return;
    }
    QString refused;
    // The server accepts in the order of the commands, so the ones refused are the last of the
    // list.
    for (qsizetype i = addresses.size() - refusedForGood; i < addresses.size(); ++i)
        refused
            += QStringLiteral("\n    <%1>: %2")
                   .arg(QString::fromLatin1(addresses[i]), QString::fromLatin1(refusal.trimmed()));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.reportBox(),
        QStringLiteral("a.eml was sent, but not to every recipient:") + refused + sentAgainToSome);
}

void SmtpSessionTest::messageLimit_theSessionGoesOnOnANewConnection_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<int>("perConnection");
    QTest::addColumn<QByteArray>("refusal");
    // From this connection on even the first MAIL FROM is refused, and 0 means never. The last row
    // uses the sign for something else: -2 has the greeting of the second connection refused.
    QTest::addColumn<int>("freshRefusalFrom");
    QTest::addColumn<int>("recipientLimit");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("quits"); // QUIT on the wire
    QTest::addColumn<int>("refusals"); // of MAIL FROM, in smtp.log
    QTest::addColumn<QString>("box");
    const QByteArray closing = "421 4.7.0 too many messages, closing\r\n";
    const QByteArray later = "451 4.7.0 too many messages, try later\r\n";
    const QString plain = QStringLiteral("smtp.test");
    const QString smtps = QStringLiteral("smtps://smtp.test");
    // Five files at two a connection are a and b, c and d, then e: three connections. The MAIL
    // FROM of c and of e are refused once each. After a 421 there is no QUIT, so the one on the
    // wire is that of the last connection.
    QTest::newRow("plain, 421 at the 3rd MAIL")
        << plain << false << 2 << closing << 0 << 0 << 3 << 1 << 2 << QString();
    // A 451 leaves the connection open, so the session says QUIT before it opens the next, which
    // makes three instead of one.
    QTest::newRow("plain, 451 at the 3rd MAIL")
        << plain << false << 2 << later << 0 << 0 << 3 << 3 << 2 << QString();
    QTest::newRow("smtps, 451 at the 2nd MAIL")
        << smtps << false << 1 << later << 0 << 0 << 5 << 5 << 4 << QString();
    QTest::newRow("smtps, pipelining, 421 at the 3rd MAIL")
        << smtps << true << 2 << closing << 0 << 0 << 3 << 1 << 2 << QString();
    QTest::newRow("smtps, pipelining, 451 at the 4th MAIL")
        << smtps << true << 3 << later << 0 << 0 << 2 << 2 << 1 << QString();
    // Five recipients at two a transaction make three messages of a.eml. With the four other files
    // that is seven messages, hence seven connections and six refusals.
    QTest::newRow("plain, and a recipient limit within the message")
        << plain << false << 1 << closing << 0 << 2 << 7 << 1 << 6 << QString();
    QTest::newRow("smtps, pipelining, and a recipient limit within the message")
        << smtps << true << 1 << later << 0 << 2 << 7 << 7 << 6 << QString();
    const QString notTried = QStringLiteral("\nNot tried, since the session ended early: d.eml, "
                                            "e.eml.");
    // The new connection refuses as well, before it has taken a single message. The session has to
    // stop there; trying yet another connection could go on without end.
    QTest::newRow("plain, 421 on the fresh connection too")
        << plain << false << 2 << closing << 2 << 0 << 2 << 0 << 2
        << QStringLiteral("c.eml was not sent: the server ended the session: 421 4.7.0 too many "
                          "messages, closing.")
            + notTried + sentAgain;
    QTest::newRow("smtps, pipelining, 451 on the fresh connection too")
        << smtps << true << 2 << later << 2 << 0 << 2 << 2 << 2
        << QStringLiteral("c.eml was not sent: the server refused the sender <c@example.com>: "
                          "451 4.7.0 too many messages, try later. The session ended there with "
                          "QUIT.")
            + notTried + sentAgain;
    // The first QUIT follows the 451, the second the refused greeting, as a 554 leaves the
    // connection open. One MAIL FROM was refused. The box tells both halves, since the second
    // connection would make no sense without the first.
    QTest::newRow("plain, the new connection's greeting refused")
        << plain << false << 2 << later << -2 << 0 << 2 << 2 << 1
        << QStringLiteral("c.eml was not sent: the server took no more messages on its "
                          "connection, and a new connection was refused: 554 5.3.2 no more "
                          "connections today.")
            + notTried + sentAgain;
}

void SmtpSessionTest::messageLimit_theSessionGoesOnOnANewConnection()
{
    QFETCH(QString, server);
    QFETCH(bool, pipelining);
    QFETCH(int, perConnection);
    QFETCH(QByteArray, refusal);
    QFETCH(int, freshRefusalFrom);
    QFETCH(int, recipientLimit);
    QFETCH(int, connections);
    QFETCH(int, quits);
    QFETCH(int, refusals);
    QFETCH(QString, box);
    const bool login = server.startsWith(QLatin1String("smtps"));
    Harness h;
    QStringList expected;
    for (const char letter : { 'a', 'b', 'c', 'd', 'e' }) {
        const QByteArray name = QByteArray(1, letter) + ".eml";
        // One file has five recipients in the rows with a recipient limit, so that its
        // transactions are spread over several connections. The others have one each.
        const QByteArray to = recipientLimit > 0 && letter == 'a'
            ? "a1@y.test, a2@y.test, a3@y.test, a4@y.test, a5@y.test"
            : QByteArray(1, letter) + "1@y.test";
        h.put(name.constData(),
            "From: " + QByteArray(1, letter) + "@example.com\r\nTo: " + to + "\r\n\r\nfile " + name
                + "\r\n");
        for (const QByteArray &address : to.split(','))
            expected.push_back(QString::fromLatin1(address.trimmed() + " file " + name));
    }
    h.list();
    LimitedServer limited(h.connection);
    limited.pipelining = pipelining;
    limited.messagesPerConnection = perConnection;
    limited.mailRefusal = refusal;
    // A negative number: the greeting refuses from that connection on.
    limited.freshRefusalFrom = qMax(0, freshRefusalFrom);
    limited.greetingRefusedFrom = qMax(0, -freshRefusalFrom);
    limited.recipientLimit = recipientLimit;
    limited.offerAuth = login;
    h.session.SendMail(server, { QStringLiteral("ann"), QStringLiteral("secret") });
    limited.serve(h.session);
    QVERIFY(!h.session.isActive());
    QCOMPARE(limited.connections(), connections);
    QCOMPARE(h.connection.connects.size(), connections);
    if (!box.isEmpty()) {
        // The rows with a box allow two messages on the first connection and none on the second.
        // The list is still in the order of the files here, so its first two entries are a.eml and
        // b.eml; sorting earlier would not be wrong with these names, but cutting has to come
        // before anything that mixes them.
        expected = expected.mid(0, 2);
        expected.sort();
    }
    expected.sort();
    QCOMPARE(deliveries(limited.taken), expected);
    // Each connection took at least one message, and no more than the server allows.
    for (int c = 1; c <= connections; ++c) {
        // At most the number allowed shows that the server's limit was kept; at least one shows
        // that no connection was opened for nothing. The last connection may be without a message
        // where the session ended with a box.
        const auto on = std::count_if(limited.taken.cbegin(), limited.taken.cend(),
            [c](const LimitedServer::Taken &m) { return m.connection == c; });
        QVERIFY(on <= perConnection);
        QVERIFY(on >= 1 || (c == connections && !box.isEmpty()));
    }
    // A connection is left with QUIT where the server still reads it.
    QCOMPARE(h.connection.wire.count("QUIT\r\n"), quits);
    // The secure forms log in again on every new connection.
    QCOMPARE(h.connection.wire.count("AUTH PLAIN "),
        login ? connections - (limited.greetingRefusedFrom > 0 ? 1 : 0) : 0);
    // smtp.log has the whole exchange, every greeting and every refusal.
    const QByteArray log = h.logFile();
    // Every connection begins with one of the two greetings, so together they have to be as many
    // as there were connections.
    QCOMPARE(log.count("220 limited.test ESMTP\r\n") + log.count("554 5.3.2 no more"), connections);
    QCOMPARE(log.count(refusal), refusals);
    QCOMPARE(h.boxes.boxes.size(), box.isEmpty() ? 0 : 1);
    QCOMPARE(h.reportBox(), box);
}

void SmtpSessionTest::sizeLimit_largerFileNamedAndMailFromDeclaresTheSize_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<qint64>("limit"); // announced with SIZE; -1: not offered
    QTest::addColumn<bool>("declared"); // MAIL FROM carries SIZE=
    QTest::addColumn<bool>("bigSent");
    const QString smtps = QStringLiteral("smtps://smtp.test");
    QTest::newRow("smtps, SIZE 500") << smtps << false << qint64(500) << true << false;
    QTest::newRow("smtps, pipelining, SIZE 500") << smtps << true << qint64(500) << true << false;
    // SIZE with the number 0 offers the extension without naming a limit. Nothing is too large
    // then, but the size is still declared.
    QTest::newRow("smtps, SIZE without a limit") << smtps << true << qint64(0) << true << true;
    QTest::newRow("smtps, no SIZE") << smtps << true << qint64(-1) << false << true;
    // The limit is in the row, yet HELO gets no list of extensions in reply, so the session cannot
    // know of it and sends the large file.
    QTest::newRow("plain: HELO, no SIZE")
        << QStringLiteral("smtp.test") << false << qint64(500) << false << true;
}

// Where the server announces the largest message it takes (RFC 1870), a larger file is not
// offered and the box names it with both sizes; MAIL FROM declares the size of every message
// sent, every line end counted as CR LF with the one that ends the data. The plain forms say
// HELO and know nothing of it.
void SmtpSessionTest::sizeLimit_largerFileNamedAndMailFromDeclaresTheSize()
{
    QFETCH(QString, server);
    QFETCH(bool, pipelining);
    QFETCH(qint64, limit);
    QFETCH(bool, declared);
    QFETCH(bool, bigSent);
    // Has LF line ends and a Bcc line, so its size on disk differs from the size on the wire both
    // ways.
    const QByteArray lfFile = "From: lf@example.com\nTo: l@y.test\nBcc: hidden@y.test\n\nLF\n";
    const QByteArray big = "From: big@example.com\r\nTo: g@y.test\r\n\r\n" + QByteArray(600, 'x');
    Harness h;
    h.put("a.eml", fileA);
    h.put("b.eml", big);
    h.put("c.eml", lfFile);
    h.put("d.eml", fileB);
    h.list();
    LimitedServer limited(h.connection);
    limited.pipelining = pipelining;
    limited.sizeLimit = server.startsWith(QLatin1String("smtps")) ? limit : -1;
    h.session.SendMail(server);
    limited.serve(h.session);
    QVERIFY(!h.session.isActive());

    // Sizes as the data goes: CR LF line ends, the Bcc line left out, the closing CR LF.
    const qint64 sizeA = fileA.size() + 2;
    const qint64 sizeBig = big.size() + 2;
    const qint64 sizeLf
        = QByteArray("From: lf@example.com\r\nTo: l@y.test\r\n\r\nLF\r\n").size() + 2;
    // The body has a line with a leading dot. The second dot that it gets on the wire is not part
    // of the message and is not counted in the size.
    const qint64 sizeB = fileB.size() + 2;
    QList<qint64> sizes = { sizeA, sizeBig, sizeLf, sizeB };
    if (!bigSent)
        sizes.removeAt(1);
    // Without the extension there is no SIZE= at all, which the server notes as -1 for every
    // message.
    if (!declared)
        sizes.fill(-1);
    QCOMPARE(limited.declaredSizes, sizes);
    QCOMPARE(limited.taken.size(), bigSent ? 4 : 3);
    // The size declared is the size of the data as the server received it.
    for (qsizetype i = 0; declared && i < limited.taken.size(); ++i)
        QCOMPARE(qint64(limited.taken[i].data.size()), sizes[i]);
    // The file that is too large must not be offered at all: its sender is not on the wire, so the
    // server had nothing to refuse.
    QCOMPARE(h.connection.wire.contains("MAIL FROM:<big@example.com>"), bigSent);
    if (bigSent) {
        QVERIFY2(h.boxes.boxes.isEmpty(), qPrintable(h.reportBox()));
        return;
    }
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.reportBox(),
        QStringLiteral("b.eml was not sent: it is %1 bytes, larger than the 500 bytes the server "
                       "takes.")
            .arg(sizeBig));
}

namespace {

// A header with a folded Bcc field, then a body in which dots, CRs and LFs fall on every
// possible border of the pieces read and sent.
QByteArray awkwardMessage(qsizetype bodySize)
{
    // Chosen so that neighbours combine into hard cases: a CR at the end of one part and an LF at
    // the start of the next, a dot behind any kind of line end. "Bcc: no" stands in the body,
    // where it must be left alone.
    static const char *const parts[] = { ".", "..", "\r", "\n", "\r\n", "x", ".\r\n", "\r\r\n",
        "\n.", "Bcc: no\r\n", "\r\n.\r\n", "abc" };
    QByteArray message = "From: a@example.com\r\nBcc: c@example.net,\r\n d@example.net\r\n"
                         "To: b@example.org\r\n\r\n.";
    // A fixed seed gives the same message in every run, so a failure can be repeated. The product
    // wraps around at 32 bits, which is well defined for an unsigned type. The upper half is used,
    // because the low bits of such a generator repeat after a short cycle.
    quint32 seed = 12345;
    // Stops once the size is reached, so the message can be a few bytes longer than asked: up to
    // 8, as the longest part has 9.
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
    // Above 0 the scripted connection holds back what it is given and lets go of this many bytes
    // each time, like a slow line.
    QTest::addColumn<qint64>("drainPiece"); // 0: the connection takes everything at once
    QTest::addColumn<int>("bodySize");
    QTest::newRow("memory, 1-byte reads") << false << 1 << qint64(0) << 3000;
    QTest::newRow("memory, 2-byte reads") << false << 2 << qint64(0) << 3000;
    QTest::newRow("memory, 3-byte reads") << false << 3 << qint64(0) << 3000;
    // One piece of 1 MiB is more than the whole message, so this is the case without any border in
    // it.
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
    // What has to come out, made by the functions that work on the whole text at once. The way in
    // pieces is compared with it, whatever the size of its pieces.
    const QByteArray data = smtpData(textToSend(parseOutboxFile(file)));
    QVERIFY(!data.contains("Bcc: c@"));

    Harness h;
    // With a limit of 0 the file is not held in memory as a whole but read from the disk piece by
    // piece while it is sent.
    if (fromDisk)
        h.reader.setWholeReadLimit(0);
    h.session.setDataPieceSize(readPiece);
    h.connection.holdWrites = drainPiece > 0;
    h.put("m.eml", file);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    // Seven replies: greeting, HELO, MAIL FROM, three recipients, and the 354 that lets the data
    // begin. The Bcc field stands first in the header, but its two addresses are asked for after
    // the one in To.
    const QByteArrayList before = { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 ok\r\n", "250 ok\r\n", "354 go\r\n" };
    h.replies(before);
    QVERIFY(h.connection.wire.contains("DATA\r\n"));
    qint64 mostQueued = h.connection.queued;
    for (int turns = 0; h.session.smtpState() == SmtpSession::AwaitingDataReply; ++turns) {
        // Ends the test instead of letting it run for ever if the session stops taking in data.
        QVERIFY(turns < 10'000'000);
        if (drainPiece > 0) {
            h.connection.drain(drainPiece);
            // Draining makes room, for which the session may have to wait for the next piece from
            // the disk. The queue is measured when that piece has been handed on.
            h.settle();
            mostQueued = qMax(mostQueued, h.connection.queued);
        } else {
            QCoreApplication::processEvents(); // the next turn's share
        }
    }
    // The memory used must not grow with the file. A piece is added while the queue is still below
    // its limit, and it can double on the way, as when it has nothing but dots at line starts or
    // bare LFs; the 16 leave room for the end of data.
    QVERIFY2(mostQueued <= SmtpSession::sendQueueLimit + 2 * readPiece + 16,
        QByteArray::number(mostQueued).constData());
    // The status box keeps the beginning of a long text and no more, while the wire and the log
    // get all of it.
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
    // The server speaks first, so each reply is followed by the command it led to. There is one
    // reply more than there are commands, the one to QUIT.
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
    // Tells the two ways out apart: a session that has not sent DATA can still reset the
    // transaction and go on, one that has begun the data cannot.
    QTest::addColumn<bool>("dataBegun");
    // 354 is the 7th reply. Reads of 4 KiB go on until 1 MiB waits to go out, so the change
    // falls between two pieces; with a body just over 1 MiB, right before the last one.
    const QByteArrayList changes = { "truncated", "grown", "header rewritten", "body rewritten" };
    for (const QByteArray &change : changes) {
        QTest::addRow("%s between two pieces", change.constData())
            << (3 << 20) << 7 << change << true;
        // 6000 bytes over 1 MiB are a piece of 4096 and a rest, so the change is made when most of
        // the message has been read already.
        QTest::addRow("%s before the last piece", change.constData())
            << (1 << 20) + 6000 << 7 << change << true;
        // Three replies have come, so the sender is accepted and the first recipient is on its
        // way. The file is looked at again before DATA.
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
    // Stops the session in the middle of its work with the connection holding its data, so that
    // the change below falls at a known point.
    h.replies(before.mid(0, repliesBefore));
    QCOMPARE(h.connection.abortCount, 1); // SendMail's, of any earlier connection

    const QByteArray path = QFile::encodeName(h.outbox.filePath(QStringLiteral("m.eml")));
    // Opened for writing without truncation: it is the same file with the same name, in which a
    // few bytes are changed, and not a new one put in its place.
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
            h.settle();
        }
        QVERIFY2(!h.session.isActive(), "the data went out to its end");
        // The second abort is the session's own. Closing in an orderly way, or sending the end of
        // data, would hand the server half a message as if it were whole.
        QCOMPARE(h.connection.abortCount, 2);
        const QByteArray sent = h.connection.wire.mid(h.connection.wire.indexOf("DATA\r\n") + 6);
        QVERIFY(!sent.isEmpty());
        // What did go out is the beginning of the message as it was at first, with nothing of the
        // changed file mixed in.
        QVERIFY(data.startsWith(sent));
        QVERIFY(!sent.contains("\r\n.\r\n"));
        QCOMPARE(h.connection.wire.count("MAIL FROM:"), 1);
    } else {
        // Three replies for the recipients, one for RSET, and then the five that take n.eml
        // through to the end of the session.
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
    // Compared with a bool: n.eml has to be listed as not tried where the connection was broken
    // off, and must not be where the session went on and sent it.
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
    // The connection takes nothing until it is drained, so the queue fills up and the session
    // stops with most of the message still to be read.
    h.connection.holdWrites = true;
    h.put("m.eml", file);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 ok\r\n", "354 go\r\n" });
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingDataReply));
    // Makes sure that the data is really not out yet. Otherwise the reply below would be an
    // ordinary one and the test would show nothing.
    QVERIFY(h.connection.wire.size() < data.size());
    h.reply("554 no thanks\r\n");
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingDataReply));
    // The reply has arrived but is neither logged nor judged, since the entry for the data is
    // still open and must not have it in the middle.
    QVERIFY(!h.logFile().contains("554"));
    while (h.session.smtpState() == SmtpSession::AwaitingDataReply) {
        h.connection.drain(1 << 20);
        h.settle();
    }
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingQuitReply));
    // The whole message went out although its refusal had been there for long. The server reads
    // what follows as data until the dot, so a QUIT sent earlier would have become part of the
    // message.
    QVERIFY(h.connection.wire.endsWith(data + "QUIT\r\n"));
    QVERIFY(h.logFile().endsWith(data + "\r\n554 no thanks\r\n\r\nQUIT\r\n\r\n"));
    h.reply("221 bye\r\n");
    QVERIFY(h.reportBox().startsWith(
        QStringLiteral("m.eml was not sent: the server refused the message after its data")));
    QVERIFY(h.reportBox().contains(QStringLiteral("554 no thanks")));
}

// A 421 while the data goes out is not kept for its end: the server is closing, so nothing
// more of the message goes, its end of data least of all, and the one box quotes the 421.
void SmtpSessionTest::closingDuringData_noMoreOfTheMessageGoes()
{
    const QByteArray file = awkwardMessage(3 << 20);
    Harness h;
    // With the writes held back a part of the message is still queued when the 421 comes, and that
    // part must not go out either.
    h.connection.holdWrites = true;
    h.put("m.eml", file);
    h.put("n.eml", fileA);
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 ok\r\n", "354 go\r\n" });
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingDataReply));
    h.reply("421 4.3.2 closing\r\n");
    QVERIFY(!h.session.isActive());
    const QByteArray sent = h.connection.wire;
    // More than is queued, so anything that was left in the connection would now appear on the
    // wire.
    h.connection.drain(1 << 30);
    QCOMPARE(h.connection.wire, sent);
    // Without an end of data the server cannot take the part it has for a message. This is also
    // why the box can say for certain that m.eml was not sent.
    QVERIFY(!sent.contains("\r\n.\r\n"));
    QVERIFY(!sent.endsWith("QUIT\r\n"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.reportBox(),
        QStringLiteral("m.eml was not sent: the server ended the session: 421 4.3.2 closing.\n"
                       "Not tried, since the session ended early: n.eml.")
            + sentAgain);
    // The CR LF in front of the reply closes the entry of the unfinished data, so the 421 starts
    // on a line of its own.
    QVERIFY(h.logFile().endsWith("\r\n421 4.3.2 closing\r\n\r\n"));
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
    // The 6 skips "DATA" and its CR LF. What remains is the part of the message that the log must
    // show, no more and no less.
    const QByteArray sentSoFar = h.connection.wire.mid(h.connection.wire.indexOf("DATA\r\n") + 6);
    QVERIFY(!sentSoFar.isEmpty());
    h.session.SendMail(QStringLiteral("smtp.test"));
    // One abort for each click: the first found no connection worth dropping, the second drops the
    // one with the data under way.
    QCOMPARE(h.connection.abortCount, 2);
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingGreeting));
    h.connection.drain(1 << 30); // nothing more of the old message may follow
    QVERIFY(h.connection.wire.endsWith(sentSoFar));
    h.reply("220 ready\r\n");
    // The data's entry was ended by the new Send Mail, not by the session's normal course. If it
    // were left open, the greeting of the new server would be added to the old message.
    QVERIFY(h.logFile().endsWith(sentSoFar + "\r\n220 ready\r\n\r\nHELO [127.0.0.1]\r\n\r\n"));
}

// Without the address parser (a library that is not there) a value with a display name is
// read as nothing: the file whose sender it is goes unsent, a recipient line sends to no one in
// it, and the box names the library.
void SmtpSessionTest::addressParserMissing_addressesAreNeitherTakenNorDropped()
{
    // Puts the name of a library that does not exist in place of the real one, so the failure to
    // load it can be tested where the parser is installed.
    useAddressParserLibraryForTests("libgmime-absent.so.0");
    // Runs on leaving the function, also when a failed comparison returns early. Without it the
    // tests that run afterwards would be without the parser.
    const auto restore = qScopeGuard([] { useAddressParserLibraryForTests(nullptr); });
    Harness h;
    // The sender has a display name and cannot be read without the parser, so the file is not sent
    // although its recipient is a plain address.
    h.put("a.eml", "From: Ann <a@x.test>\r\nTo: b@y.test\r\n\r\nhi\r\n");
    // Here the plain sender and the plain Cc address can be read without the parser; Bo in the To
    // line cannot. The file goes out to one of its two recipients.
    h.put("b.eml", "From: a@x.test\r\nTo: Bo <b@y.test>\r\nCc: c@z.test\r\n\r\nhi\r\n");
    h.list();
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.replies({ "220 ready\r\n", "250 hello\r\n", "250 ok\r\n" });
    QCOMPARE(h.connection.sends.mid(1),
        QByteArrayList({ "MAIL FROM:<a@x.test>\r\n", "RCPT TO:<c@z.test>\r\n" }));
    h.replies({ "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n" });
    QVERIFY(h.connection.wire.endsWith("\r\n.\r\nQUIT\r\n"));
    QCOMPARE(std::count_if(h.connection.sends.cbegin(), h.connection.sends.cend(),
                 [](const QByteArray &command) { return command.startsWith("RCPT TO"); }),
        1);
    // Names the library and quotes the system's reason for not loading it. The end of the text
    // comes from the dynamic loader of the system and depends on its wording.
    const QString why = QStringLiteral(
        "the address parser libgmime-absent.so.0 could not be loaded (libgmime-absent.so.0: "
        "cannot open shared object file: No such file or directory)");
    // The placeholder is there twice, and the single arg() at the end fills both.
    QCOMPARE(h.reportBox(),
        QStringLiteral("a.eml was not sent: unreadable From line, since %1: Ann <a@x.test>.\n"
                       "b.eml was sent, but not to every recipient:\n"
                       "    the To line could not be read, since %1, so it was sent to no one in "
                       "it: Bo <b@y.test>\n"
                       "The files stay in the outbox, and a new Send Mail sends them again, each "
                       "to all its recipients, also to those that already have it.")
            .arg(why));
}

// Creates a graphical application object, unlike the two other test programs. On a machine without
// a display it needs a platform plugin that can do without one, such as offscreen.
QTEST_MAIN(SmtpSessionTest)
#include "tst_smtpsession.moc"
