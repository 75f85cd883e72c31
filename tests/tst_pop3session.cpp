// SPDX-License-Identifier: GPL-3.0-or-later
// The POP3 download session, driven by a scripted connection.
#include "files/InboxFolder.h"
#include "net/SocketFailure.h"
#include "pop3/Pop3Session.h"
#include "store/MessageStore.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// One program run in miniature: a temporary inbox, a real store and session, and a fake connection
// through which a test plays the server. A test logs in, feeds replies with serverSends(), then
// compares the bytes sent, the boxes shown and the files left. Because afterDelivery waits for the
// store's writes, those checks can follow a reply directly.
struct Harness {
    Harness()
        : inbox(app.path())
        , store(inbox)
        , session(connection, status, boxes, store)
    {
        // The folder has to be there before a test calls put() or a message is stored: put() opens
        // a file in it and creates no folder of its own.
        QDir(app.path()).mkdir(QStringLiteral("Inbox"));
        // The sync before QUIT runs on a worker thread and reports back as an event. Unless a
        // test watches the wait itself, the scripted server sends its next bytes once the
        // event is handled. Connected after the session, this runs after its handler.
        // The store writes on a worker too: each event is handled whole, the store's news of
        // its writes included, before the server sends more.
        connection.afterDelivery = [this] {
            // Writes are settled before the sync is looked at. The sync follows the storing of the
            // last message, so asking isSyncing() first could find nothing running yet and let the
            // server send on too early.
            store.settleWrites();
            // The wait runs the event loop, which the worker's report needs to be delivered. It
            // gives up after 10 seconds. By default a failed QVERIFY leaves only this lambda, so
            // the test is marked as failed but runs on.
            if (awaitSyncs)
                QVERIFY(QTest::qWaitFor([this] { return !session.isSyncing(); }, 10'000));
        };
    }

    void getMail(const QString &user = QStringLiteral("ann"),
        const QString &password = QStringLiteral("secret"))
    {
        // The server name carries neither scheme nor port; threeMessages() expects the connection
        // to go to pop.test:110 for it.
        session.GetMail({ QStringLiteral("pop.test"), user, password });
    }

    // Greeting, USER, PASS and the STAT reply.
    void logInWithCount(const QByteArray &statReply)
    {
        // Each reply is an event of its own, so the command it calls for is out before the next
        // one comes. After "+OK 2 40" the session waits for the reply to RETR 2. The second number
        // need not fit the messages sent later: most tests give a made-up size and still expect
        // the full file.
        getMail();
        connection.serverSends("+OK ready\r\n");
        connection.serverSends("+OK\r\n");
        connection.serverSends("+OK Logged in.\r\n");
        connection.serverSends(statReply);
    }

    // A file that cannot be opened, a folder of that name included, reads as "<missing>", so it is
    // told apart from an empty file. The bytes come back raw, which lets the tests compare CR LF
    // exactly.
    QByteArray file(const QString &name) const
    {
        QFile f(inbox.InboxPath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Hidden files are listed on purpose: the store's temporary files begin with a dot, so a test
    // that compares the whole list also proves that none stayed behind. Folders are left out and
    // need a check of their own.
    QStringList inboxNames() const
    {
        return QDir(inbox.InboxPath()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    // Writes the file whole, cutting off what an earlier file of that name held. A failed check
    // returns from this helper only and marks the test as failed.
    void put(const QString &name, const QByteArray &bytes) const
    {
        QFile f(inbox.InboxPath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }

    // The identity of a file or folder in the inbox, as the syncs record it.
    QByteArray identity(const QString &name = {}) const
    {
        // An empty name gives the inbox folder itself. Device and inode tell files apart where
        // names and bytes cannot: a file renamed over another has the same name but a new
        // identity. A missing file yields "<missing>", which never equals a recorded identity,
        // since those are two numbers joined by a colon.
        struct stat info { };
        if (::stat(QFile::encodeName(inbox.InboxPath(name)).constData(), &info) != 0)
            return QByteArray("<missing>");
        return QByteArray::number(quint64(info.st_dev)) + ':'
            + QByteArray::number(quint64(info.st_ino));
    }

    // From now on every fsync of the store is recorded, with whether QUIT had gone out.
    void watchSyncs()
    {
        // The hook stands in for the store's own fsync, so it must still do the real one and hand
        // back 0 or the errno. The identity is built from the open descriptor in the same form as
        // identity() gives, so that a test can look up a name in the recorded set.
        store.setFileSync([this](int descriptor) {
            struct stat info { };
            if (::fstat(descriptor, &info) == 0)
                synced.insert(QByteArray::number(quint64(info.st_dev)) + ':'
                    + QByteArray::number(quint64(info.st_ino)));
            // Once true it stays true, so a single late fsync is enough to show up at the end of
            // the test, whatever came after it.
            syncedAfterQuit = syncedAfterQuit || connection.wire.contains("QUIT");
            return ::fsync(descriptor) == 0 ? 0 : errno;
        });
    }

    // The order of these members matters. The session is built from the connection, status, boxes
    // and store, and the store from the inbox, so each must be declared before its user. They are
    // destroyed in reverse, which keeps the temporary folder until the session and the store are
    // gone.
    QTemporaryDir app;
    InboxFolder inbox;
    MessageStore store;
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session;
    // Filled only after watchSyncs() has been called; an empty set means nothing without that
    // call.
    QSet<QByteArray> synced;
    bool syncedAfterQuit = false;
    // Tests that hold a sync back set this to false. Otherwise afterDelivery would sit out its 10
    // seconds waiting for a sync that the test itself is blocking.
    bool awaitSyncs = true;
};

// The bytes cut at the given offsets, each piece one event.
void serverSendsCut(FakeConnection &connection, const QByteArray &bytes, QList<qsizetype> cuts)
{
    // The offsets must be in ascending order and inside the bytes; the end is added as the last
    // cut. For "abcdef" and the cuts 2 and 5 the events are "ab", "cde" and "f". Without cuts
    // everything arrives as one event.
    qsizetype from = 0;
    cuts.push_back(bytes.size());
    for (const qsizetype cut : std::as_const(cuts)) {
        connection.serverSends(bytes.mid(from, cut - from));
        from = cut;
    }
}

// Ways to cut a reply into pieces: single bytes, a few bytes, and two pieces at every offset,
// so that some cut falls inside the terminating line and at the start of every line.
QList<QList<qsizetype>> cutsOf(const QByteArray &reply)
{
    // The list starts with one empty set of cuts, which stands for the reply arriving whole.
    QList<QList<qsizetype>> ways { {} };
    for (const qsizetype size : { 1, 2, 3, 5 }) {
        QList<qsizetype> cuts;
        // For a reply of 10 bytes and size 3 the cuts are 3, 6 and 9. The end of the reply is
        // never a cut here, since it would add an empty last piece.
        for (qsizetype at = size; at < reply.size(); at += size)
            cuts.push_back(at);
        ways.push_back(cuts);
    }
    // The number of ways grows with the reply: 10 bytes give 1 whole, 4 regular and 9 two-piece
    // ways, 14 in all. dotStuffing() runs a new session for each, so the replies cut like this
    // should stay short.
    for (qsizetype at = 1; at < reply.size(); ++at)
        ways.push_back({ at });
    return ways;
}

// What the server sends for a three-message mailbox, reply by reply.
const QByteArrayList threeMessageReplies = {
    "+OK Dovecot ready.\r\n",
    "+OK\r\n",
    "+OK Logged in.\r\n",
    "+OK 3 420\r\n",
    "+OK 22 octets\r\nSubject: three\r\n\r\nbody 3\r\n.\r\n",
    "+OK Marked to be deleted.\r\n+OK 20 octets\r\nSubject: two\r\n\r\nbody 2\r\n.\r\n",
    "+OK Marked to be deleted.\r\n+OK 20 octets\r\nSubject: one\r\n\r\nbody 1\r\n.\r\n",
    "+OK Marked to be deleted.\r\n",
    "+OK Logging out.\r\n",
};

// Messages are fetched from the highest number down to 1, each DELE going out before the next
// RETR. The numbers hold still meanwhile, since POP3 removes marked messages only after QUIT,
// which is why QUIT has to be the last command.
const QByteArray threeMessageWire = "USER ann\r\nPASS secret\r\nSTAT\r\nRETR 3\r\n"
                                    "DELE 3\r\nRETR 2\r\nDELE 2\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n";

} // namespace

// Qt Test calls the private slots in order, and a slot whose name ends in _data fills the table
// that the slot without the ending runs through, once per row. The test slots build a new Harness
// for each run, so no files or session state pass from one to the next.
class Pop3SessionTest : public QObject {
    Q_OBJECT
private slots:
    void threeMessages_data();
    void threeMessages();
    void allRepliesInOneSegment();
    void echoesAndStates();
    void emptyMailbox_data();
    void emptyMailbox();
    void badCount_data();
    void badCount();
    void refusedPassword_data();
    void refusedPassword();
    void refusedDele_doesNotStopTheSession();
    void refusedRetr_storesAndDeletesNothing();
    void dotStuffing_data();
    void dotStuffing();
    void emptyMessage_isOneCrLf();
    void inboxRemoved_noDeleNoPartialFile();
    void existingFile_isNeverReplaced();
    void sameMessageAgain_isStoredOnce();
    void storedBefore_isSyncedNotStoredAgain_data();
    void storedBefore_isSyncedNotStoredAgain();
    void identicalMessages_storedOnce();
    void digest_keptOnlyWhileAFileOfThatSizeCanMatch_data();
    void digest_keptOnlyWhileAFileOfThatSizeCanMatch();
    void brokenSession_filesItLeftAreSyncedIfStillThere();
    void ownFileVanishes_noQuit();
    void abandonedTemporaryFiles_removedAtGetMail();
    void getMailMidSession_startsAfresh();
    void messageTwelve();
    void lineBreakInLogin_putsNothingOnTheWire();
    void endlessReplyLine_isARefusal();
    void socketError_showsTheWinsockBox();
    void socketError_boxNamesTheJobAndTheServer_data();
    void socketError_boxNamesTheJobAndTheServer();
    void sendFailure_isReported();
    void repliesWaitWithATimeout();
    void pieces_sameFilesInEverySplit_data();
    void pieces_sameFilesInEverySplit();
    void largeMessage_goesToItsFileAsItArrives();
    void cutOffMessage_leavesNothing_data();
    void cutOffMessage_leavesNothing();
    void quitWaitsForTheSyncOnAWorker();
    void getMailDuringTheSync_sendsNoQuit();
    void getMailDuringTheSync_nextSyncTakesOver_data();
    void getMailDuringTheSync_nextSyncTakesOver();
    void writeFailsMidMessage_noDeleNoFile();
};

void Pop3SessionTest::threeMessages_data()
{
    QTest::addColumn<int>("pieceSize");
    // 0 stands for no cutting at all: the test then sends each reply as one event instead of
    // calling serverSendsInPieces().
    QTest::newRow("whole replies") << 0;
    QTest::newRow("single bytes") << 1;
    QTest::newRow("seven-byte pieces") << 7;
}

void Pop3SessionTest::threeMessages()
{
    QFETCH(int, pieceSize);
    Harness h;
    h.getMail();
    QCOMPARE(h.connection.connects, QStringList({ "pop.test:110" }));
    QCOMPARE(h.connection.localPort, quint16(0));
    // The replies are played whether or not the session asked for them, so the check of the wire
    // below is what proves that the right command followed each one.
    for (const QByteArray &reply : threeMessageReplies) {
        if (pieceSize == 0)
            h.connection.serverSends(reply);
        else
            h.connection.serverSendsInPieces(reply, pieceSize);
    }
    QCOMPARE(h.connection.wire, threeMessageWire);
    // A stored file is the message's lines plus one more CR LF. The server sends "body 3", CR LF
    // and the final "." line; the file ends in "body 3" and two CR LF. File comparisons in the
    // other tests count on that extra pair.
    QCOMPARE(h.file(QStringLiteral("3.eml")), QByteArray("Subject: three\r\n\r\nbody 3\r\n\r\n"));
    QCOMPARE(h.file(QStringLiteral("2.eml")), QByteArray("Subject: two\r\n\r\nbody 2\r\n\r\n"));
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("Subject: one\r\n\r\nbody 1\r\n\r\n"));
    QCOMPARE(h.inboxNames(), QStringList({ "1.eml", "2.eml", "3.eml" }));
    // The state is not set back when the session ends; only isActive() tells a finished session
    // from one that still waits for the reply to QUIT.
    QCOMPARE(h.session.popState(), qint32(Pop3Session::Quitting));
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.connection.abortCount, 1); // Get Mail drops whatever was open
    QCOMPARE(h.connection.closeCount, 1); // after the last reply
    QVERIFY(h.boxes.boxes.isEmpty());
    // DELE and the command after it go out back to back.
    QVERIFY(h.connection.sends.contains("DELE 3\r\n"));
    // They are two separate sends, one right after the other, and not one joined write.
    QCOMPARE(
        h.connection.sends.indexOf("RETR 2\r\n"), h.connection.sends.indexOf("DELE 3\r\n") + 1);
}

// Here the replies lie ready before the commands they answer were sent. The session has to take
// them off one at a time and send one step's commands for each, so that the wire looks the same as
// in a slow conversation.
void Pop3SessionTest::allRepliesInOneSegment()
{
    Harness h;
    h.getMail();
    h.connection.serverSends(threeMessageReplies.join());
    QCOMPARE(h.connection.wire, threeMessageWire);
    QCOMPARE(h.inboxNames(), QStringList({ "1.eml", "2.eml", "3.eml" }));
    QCOMPARE(h.file(QStringLiteral("2.eml")), QByteArray("Subject: two\r\n\r\nbody 2\r\n\r\n"));
}

void Pop3SessionTest::echoesAndStates()
{
    Harness h;
    // The password reaches the wire as typed, while the status box gets only asterisks, six of
    // them for this six-letter one. Commands are echoed without their CR LF; replies are shown
    // with it.
    h.getMail(QStringLiteral("ann"), QStringLiteral("sixsix"));
    QCOMPARE(h.session.popState(), qint32(0));
    h.connection.serverSends("+OK ready\r\n");
    QCOMPARE(h.status.texts, QByteArrayList({ "+OK ready\r\n", "USER ann" }));
    // Sending USER moves the state from 0 to 1. The numbers count the steps of the login, so the
    // reply to STAT is awaited in state 3 and a message in state 4.
    QCOMPARE(h.session.popState(), qint32(1));
    h.connection.serverSends("+OK\r\n");
    QCOMPARE(h.status.last(), QByteArray("PASS ******"));
    QCOMPARE(h.connection.sends.last(), QByteArray("PASS sixsix\r\n"));
    h.connection.serverSends("+OK\r\n");
    QCOMPARE(h.status.last(), QByteArray("STAT"));
    h.connection.serverSends("+OK 2 99\r\n");
    QCOMPARE(h.status.last(), QByteArray("RETR 2"));
    QCOMPARE(h.session.mailCount(), qint16(2));
    QCOMPARE(h.session.mailIndex(), qint16(2));
    // While a message is gathered the box shows each piece and nothing is sent.
    const qsizetype sent = h.connection.sends.size();
    // The piece ends at the end of a line but without the "." line, so the message is still open
    // and no DELE may go out yet.
    h.connection.serverSends("+OK 9 octets\r\npart one\r\n");
    QCOMPARE(h.status.last(), QByteArray("+OK 9 octets\r\npart one\r\n"));
    h.connection.serverSends("part two\r\n");
    QCOMPARE(h.status.last(), QByteArray("part two\r\n"));
    QCOMPARE(h.connection.sends.size(), sent);
    // The terminator comes alone here. It counts because the piece before it ended in CR LF. The
    // box then shows RETR 1, as the echo of the next command follows the last piece.
    h.connection.serverSends(".\r\n");
    QCOMPARE(h.status.last(), QByteArray("RETR 1"));
    QCOMPARE(h.session.mailIndex(), qint16(1));
    QVERIFY(h.session.mailBuffer().isEmpty());

    // An empty user name still sends USER.
    Harness empty;
    empty.getMail(QString(), QString());
    empty.connection.serverSends("+OK\r\n");
    QCOMPARE(empty.connection.wire, QByteArray("USER \r\n"));
    QCOMPARE(empty.status.last(), QByteArray("USER "));
}

// A count below zero is handled like an empty mailbox, not like an unreadable count: a box that
// tells of no mail and a normal QUIT. Counts that cannot be read belong to badCount_data().
void Pop3SessionTest::emptyMailbox_data()
{
    QTest::addColumn<QByteArray>("statReply");
    QTest::newRow("zero") << QByteArray("+OK 0 0\r\n");
    QTest::newRow("negative") << QByteArray("+OK -2 0\r\n");
}

void Pop3SessionTest::emptyMailbox()
{
    QFETCH(QByteArray, statReply);
    Harness h;
    h.logInWithCount(statReply);
    QCOMPARE(h.connection.wire, QByteArray("USER ann\r\nPASS secret\r\nSTAT\r\nQUIT\r\n"));
    QCOMPARE(h.status.last(), QByteArray("QUIT"));
    // With nothing to fetch or to sync, the session goes from the STAT reply straight to its last
    // state. The connection is closed only after the server has answered QUIT.
    QCOMPARE(h.session.popState(), qint32(Pop3Session::Quitting));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Information);
    QCOMPARE(h.boxes.boxes[0].text, QStringLiteral("You have no mail."));
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("Tandemlark"));
    h.connection.serverSends("+OK bye\r\n");
    QCOMPARE(h.connection.abortCount, 1);
    QCOMPARE(h.connection.closeCount, 1);
}

void Pop3SessionTest::badCount_data()
{
    QTest::addColumn<QByteArray>("statReply");
    // The count has to be followed by a space. A reply that ends right after the number is turned
    // away, although the number itself could be read.
    QTest::newRow("no space after the count") << QByteArray("+OK 3\r\n");
    QTest::newRow("not a number") << QByteArray("+OK many 300\r\n");
    // The count is kept in a qint16, whose largest value is 32767. Cut down to 16 bits, 32768
    // would become -32768 and pass for an empty mailbox.
    QTest::newRow("above 32767") << QByteArray("+OK 32768 300\r\n");
    // In 32 bits this number would wrap to 0, and the user would be told that there is no mail.
    // The count therefore has to be checked at its full size before it is narrowed.
    QTest::newRow("2^32") << QByteArray("+OK 4294967296 1\r\n");
    QTest::newRow("far beyond 64 bits") << QByteArray("+OK 99999999999999999999999 1\r\n");
}

void Pop3SessionTest::badCount()
{
    QFETCH(QByteArray, statReply);
    Harness h;
    h.logInWithCount(statReply);
    // An unreadable count ends the session without QUIT and without a RETR, and mailCount() stays
    // 0. The state stays at 3, the step at which it stopped.
    QCOMPARE(h.connection.wire, QByteArray("USER ann\r\nPASS secret\r\nSTAT\r\n"));
    QCOMPARE(h.session.popState(), qint32(3));
    QCOMPARE(h.session.mailCount(), qint16(0));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("Tandemlark"));
    QVERIFY(!h.boxes.boxes[0].text.isEmpty());
    QCOMPARE(h.connection.waitingMs, -1); // a stopped session waits for nothing
}

void Pop3SessionTest::refusedPassword_data()
{
    // In the second row the length 29 is given because the bytes hold a NUL, where a plain literal
    // would end. The literal is split before "drow" because the "d" would otherwise be read as
    // part of the hex escape. In the box a control byte turns into its picture, 0x1b into U+241B
    // and 0x7f into U+2421, and the direction mark is spelled out, while the closing CR LF stays.
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<QString>("box");
    QTest::newRow("plain") << QByteArray("-ERR [AUTH] Authentication failed.\r\n")
                           << QStringLiteral("POP3 Error: -ERR [AUTH] Authentication failed.\r\n");
    // What could forge or reorder the box's words is shown, not obeyed; the status keeps it.
    QTest::newRow("control and bidirectional characters")
        << QByteArray("-ERR \x1b]0;t\x07 bad\rOK\x7f\xe2\x80\xae"
                      "drow\0\r\n",
               29)
        << QStringLiteral("POP3 Error: -ERR \u241b]0;t\u2407 bad\u240dOK\u2421<U+202E>drow"
                          "\u2400\r\n");
}

void Pop3SessionTest::refusedPassword()
{
    QFETCH(QByteArray, refusal);
    QFETCH(QString, box);
    Harness h;
    h.getMail();
    h.connection.serverSends("+OK ready\r\n");
    h.connection.serverSends("+OK\r\n");
    // The refusal answers PASS, so the session stops in state 2. The one abort is that of Get Mail
    // itself; the refusal closes the connection, and no QUIT goes out.
    h.connection.serverSends(refusal);
    QCOMPARE(h.session.popState(), qint32(2));
    QCOMPARE(h.connection.abortCount, 1);
    QCOMPARE(h.connection.closeCount, 1);
    QCOMPARE(h.status.last(), refusal);
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
    QCOMPARE(h.boxes.boxes[0].text, box);
    QCOMPARE(h.connection.wire, QByteArray("USER ann\r\nPASS secret\r\n"));
}

void Pop3SessionTest::refusedDele_doesNotStopTheSession()
{
    Harness h;
    h.logInWithCount("+OK 2 40\r\n");
    h.connection.serverSends("+OK\r\nsecond\r\n.\r\n");
    // Two replies in one event: the refusal belongs to DELE 2, the rest to RETR 1. A refused DELE
    // in the middle gives no box, and message 1 is fetched, stored and deleted as usual.
    h.connection.serverSends("-ERR cannot delete\r\n+OK\r\nfirst\r\n.\r\n");
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("first\r\n\r\n"));
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
    // The reply to the last DELE arrives after QUIT: there a refusal is reported.
    h.connection.serverSends("-ERR cannot delete\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
}

void Pop3SessionTest::refusedRetr_storesAndDeletesNothing()
{
    Harness h;
    h.logInWithCount("+OK 2 40\r\n");
    h.connection.serverSends("+OK\r\nsecond\r\n.\r\n");
    // The first line answers DELE 2, the second RETR 1. The refused message gets neither a file
    // nor a DELE, and the session ends there. Message 2 was complete before, so 2.eml stays in the
    // inbox.
    h.connection.serverSends("+OK\r\n-ERR no such message\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].text, QStringLiteral("POP3 Error: -ERR no such message\r\n"));
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
    QCOMPARE(h.connection.abortCount, 1);
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(!h.connection.wire.contains("DELE 1"));
    QCOMPARE(h.inboxNames(), QStringList({ "2.eml" }));
    QVERIFY(!h.session.isActive());
}

void Pop3SessionTest::dotStuffing_data()
{
    // The first column is the message as it goes over the wire, without the final "." line; the
    // second is what the file holds, without the CR LF that storing adds. The test puts both back.
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("stored");
    // A line that is only "." would end the reply, so the server sends it as "..", and one dot is
    // taken off again. Only the first dot of a line goes: "..." leaves "..".
    QTest::newRow("lone dot") << QByteArray("a\r\n..\r\nb\r\n") << QByteArray("a\r\n.\r\nb\r\n");
    QTest::newRow("two dots") << QByteArray("...\r\n") << QByteArray("..\r\n");
    QTest::newRow("dot text") << QByteArray("..x\r\n") << QByteArray(".x\r\n");
    QTest::newRow("first line") << QByteArray("..first\r\nrest\r\n")
                                << QByteArray(".first\r\nrest\r\n");
    QTest::newRow("dot inside a line") << QByteArray("a.b\r\n") << QByteArray("a.b\r\n");
    QTest::newRow("empty message") << QByteArray() << QByteArray();
    // Only CR LF "." CR LF ends the reply (RFC 1939, section 3): a line with a bare LF before
    // a "." is one line, which the server does not stuff, and reaches the file unchanged.
    QTest::newRow("bare LF before a dot") << QByteArray("abc\n.\r\nrest of the message\r\n")
                                          << QByteArray("abc\n.\r\nrest of the message\r\n");
    // The two dots after the bare LF stay, because that line began with "abc". The last line does
    // begin with a dot, so ".." becomes ".". Both rules meet in one message.
    QTest::newRow("bare LF before two dots")
        << QByteArray("abc\n..x\r\n..\r\n") << QByteArray("abc\n..x\r\n.\r\n");
    // The message itself starts with a bare LF, so the dot is the second byte of its first line
    // and neither ends the reply nor gets removed.
    QTest::newRow("bare LF first") << QByteArray("\n.\r\nx\r\n") << QByteArray("\n.\r\nx\r\n");
    QTest::newRow("bare CR before a dot")
        << QByteArray("abc\r.\r\n..\r\n") << QByteArray("abc\r.\r\n.\r\n");
}

void Pop3SessionTest::dotStuffing()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, stored);
    const QByteArray reply = "+OK\r\n" + sent + ".\r\n";
    // The same file whatever the pieces the reply arrives in.
    for (const QList<qsizetype> &cuts : cutsOf(reply)) {
        Harness h;
        h.logInWithCount("+OK 1 40\r\n");
        // A cut may fall between CR and LF, or between the LF and the dot, so what counts as the
        // start of a line has to be remembered from one event to the next.
        serverSendsCut(h.connection, reply, cuts);
        // Names the split in the failure text, since the row alone does not tell which of the many
        // ways went wrong. value() gives 0 for a cut that is not there, so the uncut reply reads
        // "cut at 0, 0 ... (0 cuts)".
        const QByteArray where = "cut at " + QByteArray::number(cuts.value(0)) + ", "
            + QByteArray::number(cuts.value(1)) + " ... (" + QByteArray::number(cuts.size())
            + " cuts)";
        QVERIFY2(h.file(QStringLiteral("1.eml")) == stored + "\r\n", where.constData());
        QVERIFY2(h.connection.wire.endsWith("RETR 1\r\nDELE 1\r\nQUIT\r\n"), where.constData());
        QVERIFY2(h.boxes.boxes.isEmpty(), where.constData());
    }
}

void Pop3SessionTest::emptyMessage_isOneCrLf()
{
    Harness h;
    h.logInWithCount("+OK 1 0\r\n");
    // The "." line follows the status line directly, so no line of the message ever arrives. The
    // CR LF added at the end is then the whole file.
    h.connection.serverSends("+OK 0 octets\r\n.\r\n");
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("\r\n"));
}

void Pop3SessionTest::inboxRemoved_noDeleNoPartialFile()
{
    Harness h;
    h.logInWithCount("+OK 1 40\r\n");
    // The folder goes only after the login, so the failure strikes while the message is being
    // stored. The message must then stay on the server: a critical box, no DELE, and the state
    // left at 4. The folder is not made again either.
    QVERIFY(QDir(h.inbox.InboxPath()).removeRecursively());
    h.connection.serverSends("+OK\r\nbody\r\n.\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY(!h.boxes.boxes[0].text.isEmpty());
    QVERIFY(!h.connection.wire.contains("DELE"));
    QCOMPARE(h.session.popState(), qint32(4));
    QVERIFY(!QFileInfo::exists(h.inbox.InboxPath()));

    // A folder that exists but refuses the file: the temporary file does not stay behind.
    Harness blocked;
    blocked.logInWithCount("+OK 1 40\r\n");
    // Folders take up the first two names that message 1 could get, so the file ends up as 1-3.eml
    // and DELE may go out. The list of names shows just that file because inboxNames() leaves
    // folders out.
    QVERIFY(QDir(blocked.inbox.InboxPath()).mkdir(QStringLiteral("1.eml")));
    QVERIFY(QDir(blocked.inbox.InboxPath()).mkdir(QStringLiteral("1-2.eml")));
    blocked.connection.serverSends("+OK\r\nbody\r\n.\r\n");
    QVERIFY(blocked.connection.wire.contains("DELE 1"));
    QCOMPARE(blocked.file(QStringLiteral("1-3.eml")), QByteArray("body\r\n\r\n"));
    QCOMPARE(blocked.inboxNames(), QStringList({ "1-3.eml" }));
}

void Pop3SessionTest::existingFile_isNeverReplaced()
{
    Harness h;
    QFile old(h.inbox.InboxPath(QStringLiteral("3.eml")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older message\r\n\r\n");
    old.close();
    h.logInWithCount("+OK 3 40\r\n");
    // The name 3.eml is taken by a file with other bytes, so the new message goes to 3-2.eml. DELE
    // 3 follows all the same, as the message has a file of its own.
    h.connection.serverSends("+OK\r\nnew three\r\n.\r\n");
    QCOMPARE(h.file(QStringLiteral("3.eml")), QByteArray("an older message\r\n\r\n"));
    QCOMPARE(h.file(QStringLiteral("3-2.eml")), QByteArray("new three\r\n\r\n"));
    QVERIFY(h.connection.wire.endsWith("DELE 3\r\nRETR 2\r\n"));
}

void Pop3SessionTest::sameMessageAgain_isStoredOnce()
{
    Harness h;
    QFile earlier(h.inbox.InboxPath(QStringLiteral("1.eml")));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    // These are the bytes as the store writes them, with the extra CR LF, so they equal the coming
    // message exactly. The message then needs no second file, yet it still has to be deleted from
    // the server.
    earlier.write("same bytes\r\n\r\n");
    earlier.close();
    h.logInWithCount("+OK 1 40\r\n");
    h.connection.serverSends("+OK\r\nsame bytes\r\n.\r\n");
    QCOMPARE(h.inboxNames(), QStringList({ "1.eml" }));
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
}

void Pop3SessionTest::storedBefore_isSyncedNotStoredAgain_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("holder"); // the file that holds the message afterwards
    // This is 14 bytes long. The rows for other bytes and for one byte less are near misses: the
    // first shows that an equal size is not enough, the second that a file holding only the start
    // of the message does not count.
    const QByteArray same("same bytes\r\n\r\n");
    // A run killed before QUIT left the file unsynced: it is synced now like a new one.
    QTest::newRow("under its own number") << "1.eml" << same << "1.eml";
    // Another client removed messages, so the numbers shifted.
    QTest::newRow("under another number") << "7.eml" << same << "7.eml";
    // A number followed by "-2" is how the store names a second file for the same number, so such
    // files are searched for the message as well.
    QTest::newRow("under a copy's name") << "4-2.eml" << same << "4-2.eml";
    QTest::newRow("same size, other bytes")
        << "7.eml" << QByteArray("sane bytes\r\n\r\n") << "1.eml";
    QTest::newRow("one byte shorter") << "7.eml" << QByteArray("same bytes\r\n\r") << "1.eml";
    // Only the program's own message files count as stored mail.
    QTest::newRow("the welcome file") << "about.eml" << same << "1.eml";
    // The name has no message number, so the file is not taken for stored mail. The message gets
    // its own 1.eml, though the same bytes are already in the folder.
    QTest::newRow("a file of the user") << "notes.eml" << same << "1.eml";
}

void Pop3SessionTest::storedBefore_isSyncedNotStoredAgain()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, holder);
    Harness h;
    h.put(name, bytes);
    h.watchSyncs();
    h.logInWithCount("+OK 1 40\r\n");
    h.connection.serverSends("+OK\r\nsame bytes\r\n.\r\n");
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(h.connection.wire.endsWith("RETR 1\r\nDELE 1\r\nQUIT\r\n"));
    QCOMPARE(h.file(holder), QByteArray("same bytes\r\n\r\n"));
    // Whatever was in the inbox before must come through unchanged, also where the message went to
    // another file.
    QCOMPARE(h.file(name), bytes);
    // When the earlier file holds the message, both names are the same, and the list has to shrink
    // to one entry before it is compared.
    QStringList names { name, holder };
    names.removeDuplicates();
    names.sort();
    QCOMPARE(h.inboxNames(), names);
    // The file and the folder are on disk before QUIT lets the server delete the message.
    QVERIFY(h.synced.contains(h.identity(holder)));
    // Syncing the file alone does not make its name durable; for that the folder needs an fsync
    // too.
    QVERIFY(h.synced.contains(h.identity()));
    QVERIFY(!h.syncedAfterQuit);
}

void Pop3SessionTest::identicalMessages_storedOnce()
{
    Harness h;
    h.logInWithCount("+OK 3 40\r\n");
    h.connection.serverSends("+OK\r\ntwin\r\n.\r\n");
    // The first +OK answers the DELE of the message before, the second opens the message itself.
    // The replies after the first RETR come in such pairs in many of these tests.
    h.connection.serverSends("+OK\r\n+OK\r\nother\r\n.\r\n");
    h.connection.serverSends("+OK\r\n+OK\r\ntwin\r\n.\r\n");
    QVERIFY(h.connection.wire.endsWith("DELE 2\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n"));
    // Message 1 repeats message 3, which this same session has stored, so there is no 1.eml. The
    // search must therefore include files stored moments ago and not only those found at the
    // start.
    QCOMPARE(h.inboxNames(), QStringList({ "2.eml", "3.eml" }));
    QCOMPARE(h.file(QStringLiteral("3.eml")), QByteArray("twin\r\n\r\n"));
    QCOMPARE(h.file(QStringLiteral("2.eml")), QByteArray("other\r\n\r\n"));
}

void Pop3SessionTest::digest_keptOnlyWhileAFileOfThatSizeCanMatch_data()
{
    QTest::addColumn<QByteArrayList>("files"); // in the inbox before: 1.eml, 2.eml, ...
    QTest::addColumn<QByteArrayList>("pieces"); // of the message written, its CR LF included
    QTest::addColumn<QList<bool>>("keeps"); // the digest, after each piece
    QTest::addColumn<QString>("holder"); // the file that holds the message afterwards
    // With no file in the inbox there is nothing the message could equal, so the digest is given
    // up with the first piece.
    QTest::newRow("empty inbox") << QByteArrayList {} << QByteArrayList { "a\r\n\r\n" }
                                 << QList<bool> { false } << "9.eml";
    // The largest file has 7 bytes. After the first piece the message has 5, so a match is still
    // possible; the second adds 12, and at 17 bytes no file can hold it any more.
    QTest::newRow("larger than every file")
        << QByteArrayList { "tiny\r\n", "small\r\n" }
        << QByteArrayList { "small", "\r\nand more\r\n" } << QList<bool> { true, false } << "9.eml";
    // Message and file both have 14 bytes. The limit includes the largest size itself; giving up
    // the digest at that size would miss the match and store the message twice.
    QTest::newRow("as large as the largest, same bytes")
        << QByteArrayList { "tiny\r\n", "same bytes\r\n\r\n" }
        << QByteArrayList { "same ", "bytes\r\n", "\r\n" } << QList<bool> { true, true, true }
        << "2.eml";
    QTest::newRow("as large as the largest, other bytes")
        << QByteArrayList { "same bytes\r\n\r\n" } << QByteArrayList { "sane bytes\r\n\r\n" }
        << QList<bool> { true } << "9.eml";
    // The file of 100 bytes keeps the digest going, but the match is the 5-byte one. The largest
    // file only decides how long a match is possible, not which file is compared.
    QTest::newRow("smaller file of the same bytes")
        << QByteArrayList { "a\r\n\r\n", QByteArray(100, 'x') }
        << QByteArrayList { "a\r\n", "\r\n" } << QList<bool> { true, true } << "1.eml";
}

// The digest of a message is kept only while some stored file is at least as large; a message
// that grows past every one holds no file's bytes. The check stays exact either way.
void Pop3SessionTest::digest_keptOnlyWhileAFileOfThatSizeCanMatch()
{
    QFETCH(QByteArrayList, files);
    QFETCH(QByteArrayList, pieces);
    QFETCH(QList<bool>, keeps);
    QFETCH(QString, holder);
    Harness h;
    for (qsizetype i = 0; i < files.size(); ++i)
        h.put(QStringLiteral("%1.eml").arg(i + 1), files[i]);
    // The store is driven without a session here, in the order of a download: beginSession(),
    // beginMessage(), one writeMessage() per piece, finishMessage() with the number, and
    // syncStored(). The results tested with "!" count as true when the step failed.
    h.store.beginSession();
    QVERIFY(!h.store.beginMessage());
    QByteArray message;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        QVERIFY(!h.store.writeMessage(pieces[i]));
        message += pieces[i];
        QCOMPARE(h.store.keepsDigest(), keeps[i]);
    }
    // The number 9 lies above the names given to the earlier files, so a 9.eml can only come from
    // this message, and its absence shows that an earlier file was recognised.
    QVERIFY(!h.store.finishMessage(9));
    QCOMPARE(h.file(holder), message);
    QCOMPARE(h.inboxNames().size(), files.size() + (holder == QStringLiteral("9.eml") ? 1 : 0));
    // The file that holds it awaits the sync, found or stored; waited for here.
    h.watchSyncs();
    QVERIFY(!h.store.syncStored());
    QVERIFY(h.synced.contains(h.identity(holder)));
}

void Pop3SessionTest::brokenSession_filesItLeftAreSyncedIfStillThere()
{
    Harness h;
    h.watchSyncs();
    h.logInWithCount("+OK 3 40\r\n");
    h.connection.serverSends("+OK\r\nthree\r\n.\r\n");
    h.connection.serverSends("+OK\r\n+OK\r\ntwo\r\n.\r\n");
    // The session breaks off after two messages are stored but before any sync, so 2.eml and 3.eml
    // are whole yet not known to be on disk. The next session has to make up for that.
    h.connection.raiseError(SocketErrorNumber::ClosedByServer, QStringLiteral("closed"));
    QVERIFY(!h.session.isActive());
    QVERIFY(h.synced.isEmpty());
    // Taken before the second session, so that the later check asks for this very file and not for
    // another one under the same name.
    const QByteArray two = h.identity(QStringLiteral("2.eml"));
    // The user removes one of the files before the next Get Mail; another client has taken
    // the two messages from the server meanwhile.
    QVERIFY(QFile::remove(h.inbox.InboxPath(QStringLiteral("3.eml"))));
    h.boxes.boxes.clear();
    // The recorders are emptied so that the checks below see the second session alone.
    // syncedAfterQuit also looks at this wire and would be misled by commands from before.
    h.connection.wire.clear();
    h.logInWithCount("+OK 1 5\r\n");
    h.connection.serverSends("+OK\r\none\r\n.\r\n");
    // The removed file is no reason to keep the mail on the server.
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(h.connection.wire.endsWith("RETR 1\r\nDELE 1\r\nQUIT\r\n"));
    // What is still there is synced before QUIT, with this session's file.
    QVERIFY(h.synced.contains(two));
    QVERIFY(h.synced.contains(h.identity(QStringLiteral("1.eml"))));
    QVERIFY(!h.syncedAfterQuit);
    QCOMPARE(h.inboxNames(), QStringList({ "1.eml", "2.eml" }));
}

void Pop3SessionTest::ownFileVanishes_noQuit()
{
    Harness h;
    h.logInWithCount("+OK 2 40\r\n");
    h.connection.serverSends("+OK\r\ntwo\r\n.\r\n");
    // Unlike a file left by an earlier session, one that this session stored must still be there
    // when it is synced. Without it, QUIT would let the server delete the only copy of the
    // message.
    QVERIFY(QFile::remove(h.inbox.InboxPath(QStringLiteral("2.eml"))));
    h.connection.serverSends("+OK\r\n+OK\r\none\r\n.\r\n");
    QVERIFY(!h.connection.wire.contains("QUIT"));
    // Both DELE commands were sent, but without QUIT a POP3 server drops the marks when the
    // connection closes, so the mail remains there.
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\n"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("Tandemlark"));
    QVERIFY2(h.boxes.boxes[0].text.startsWith(
                 QLatin1String("The downloaded mail could not be saved to disk safely, so it "
                               "was left on the server: ")),
        qPrintable(h.boxes.boxes[0].text));
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(!h.session.isActive());
}

void Pop3SessionTest::abandonedTemporaryFiles_removedAtGetMail()
{
    Harness h;
    // Left by runs killed while writing a message.
    h.put(QStringLiteral(".incoming-a1B2c3"), "half a mess");
    // The name counts, not the content: an empty file is removed as well. What is taken for a
    // temporary file is ".incoming-" followed by exactly six letters or digits. The names below
    // miss that by being too short or too long, by a "!", an ending, a prefix or a capital letter.
    h.put(QStringLiteral(".incoming-ZZZZZZ"), QByteArray());
    // Not the program's temporary names, or not files.
    const QStringList others { ".incoming-abc", ".incoming-abc1234", ".incoming-abc12!",
        ".incoming-abc123.eml", "x.incoming-abc123", "incoming-abc123", ".Incoming-abc123", "1.eml",
        "notes.txt" };
    for (const QString &name : others)
        h.put(name, "keep me");
    // The name itself would fit, "folder" being six letters; it is kept because it is not a file.
    // The same goes for the link made below, which must also leave its target alone.
    QVERIFY(QDir(h.inbox.InboxPath()).mkdir(QStringLiteral(".incoming-folder")));
    const QString target = h.inbox.InboxPath(QStringLiteral("target.txt"));
    h.put(QStringLiteral("target.txt"), "a link's target");
    QVERIFY(QFile::link(target, h.inbox.InboxPath(QStringLiteral(".incoming-link12"))));
    // One that a running program is writing: it holds the lock.
    h.put(QStringLiteral(".incoming-inUse1"), "being written");
    // An flock belongs to the open file, not to the process, so the lock taken through this
    // descriptor shuts out the store although both run in the same program.
    const int writer = ::open(
        QFile::encodeName(h.inbox.InboxPath(QStringLiteral(".incoming-inUse1"))).constData(),
        O_RDWR | O_CLOEXEC);
    QVERIFY(writer >= 0);
    const auto closeWriter = qScopeGuard([writer] { ::close(writer); });
    QCOMPARE(::flock(writer, LOCK_EX | LOCK_NB), 0);

    h.logInWithCount("+OK 1 5\r\n");
    h.connection.serverSends("+OK\r\nnew\r\n.\r\n");
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
    QStringList expected = others;
    // The new message becomes 1-2.eml because 1.eml is among the files that must be kept.
    expected << "1-2.eml"
             << ".incoming-inUse1"
             << ".incoming-link12"
             << "target.txt";
    // Both lists are sorted the same way before they are compared, since the order in which QDir
    // gives names need not match that of QStringList::sort().
    expected.sort();
    QStringList names = h.inboxNames();
    names.sort();
    QCOMPARE(names, expected);
    QVERIFY(QFileInfo(h.inbox.InboxPath(QStringLiteral(".incoming-folder"))).isDir());
    QCOMPARE(h.file(QStringLiteral(".incoming-inUse1")), QByteArray("being written"));
    for (const QString &name : others)
        QCOMPARE(h.file(name), QByteArray("keep me"));
}

void Pop3SessionTest::getMailMidSession_startsAfresh()
{
    Harness h;
    h.logInWithCount("+OK 2 40\r\n");
    // The message breaks off in the middle of a line, so a new Get Mail meets a session with an
    // unfinished message in hand.
    h.connection.serverSends("+OK\r\nhalf of a mess");
    h.getMail();
    QCOMPARE(h.session.popState(), qint32(0));
    QVERIFY(h.session.mailBuffer().isEmpty());
    QCOMPARE(h.connection.connects.size(), 2);
    h.connection.wire.clear();
    // One event carries the greeting and the replies to USER, PASS and STAT. The new mailbox has a
    // single message; a count or half a message left over from the old session would show in the
    // wire or in 1.eml.
    h.connection.serverSends("+OK\r\n+OK\r\n+OK\r\n+OK 1 5\r\n");
    h.connection.serverSends("+OK\r\nwhole\r\n.\r\n");
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("whole\r\n\r\n"));
    QCOMPARE(h.connection.wire,
        QByteArray("USER ann\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n"));
}

void Pop3SessionTest::messageTwelve()
{
    Harness h;
    h.logInWithCount("+OK 12 400\r\n");
    // Two digits check that the number is written out in full in the command, in the echo and in
    // the file name, and that counting down goes from 12 to 11.
    QCOMPARE(h.connection.sends.last(), QByteArray("RETR 12\r\n"));
    QCOMPARE(h.status.last(), QByteArray("RETR 12"));
    h.connection.serverSends("+OK\r\ntwelve\r\n.\r\n");
    QCOMPARE(h.file(QStringLiteral("12.eml")), QByteArray("twelve\r\n\r\n"));
    QCOMPARE(h.connection.sends.mid(h.connection.sends.size() - 2),
        QByteArrayList({ "DELE 12\r\n", "RETR 11\r\n" }));
}

void Pop3SessionTest::lineBreakInLogin_putsNothingOnTheWire()
{
    Harness h;
    // Sent as it is, this name would put a second line, "DELE 1", on the wire as a command of its
    // own. The password below tries the same with a bare LF. Both are turned away with a box
    // before a connection is opened.
    h.getMail(QStringLiteral("ann\r\nDELE 1"), QStringLiteral("x"));
    h.getMail(QStringLiteral("ann"), QStringLiteral("pw\nQUIT"));
    QVERIFY(h.connection.connects.isEmpty());
    QVERIFY(h.connection.wire.isEmpty());
    QCOMPARE(h.boxes.boxes.size(), 2);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
}

void Pop3SessionTest::endlessReplyLine_isARefusal()
{
    Harness h;
    h.getMail();
    // A line this long without its CR LF has to be given up, or a server could make the buffer
    // grow without end. It counts as a refusal even though it begins with "+OK", and the box shows
    // only a shortened text.
    h.connection.serverSends("+OK " + QByteArray(Pop3Session::maximumReplyLine + 10, 'x'));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
    QVERIFY(h.boxes.boxes[0].text.size() < 2000);
    QCOMPARE(h.connection.abortCount, 1);
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(h.connection.wire.isEmpty());
}

void Pop3SessionTest::socketError_showsTheWinsockBox()
{
    Harness h;
    h.getMail();
    h.connection.raiseError(
        SocketErrorNumber::ConnectionRefused, QStringLiteral("Connection refused."));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("Tandemlark"));
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #10061\r\nGet Mail: pop.test:110: Connection refused."));
    // An error leaves the state where it was, here at 0, since the connection failed before any
    // greeting.
    QCOMPARE(h.session.popState(), qint32(0));
    // The server hanging up after the session ended is not news.
    h.logInWithCount("+OK 0 0\r\n");
    h.connection.serverSends("+OK bye\r\n");
    // Counted only now because the session with no mail has shown a box of its own. The comparison
    // below asks whether the late error adds another.
    const qsizetype shown = h.boxes.boxes.size();
    h.connection.raiseError(SocketErrorNumber::ClosedByServer, QStringLiteral("closed"));
    QCOMPARE(h.boxes.boxes.size(), shown);
}

void Pop3SessionTest::socketError_boxNamesTheJobAndTheServer_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("box");
    namespace N = SocketErrorNumber;
    // The description comes from describeSocketError() itself, while the expected box is spelled
    // out, so a change to that wording shows up as a failure here.
    const QString refused
        = describeSocketError(QAbstractSocket::ConnectionRefusedError, QString()).description;
    const QString notFound
        = describeSocketError(QAbstractSocket::HostNotFoundError, QString()).description;
    QTest::newRow("refused, pop3s:// as typed")
        << QStringLiteral("pop3s://pop.example.net") << false << N::ConnectionRefused << refused
        << QStringLiteral("Winsock Error: #10061\r\nGet Mail: pop3s://pop.example.net:995: "
                          "Connection refused: no server is listening there.");
    QTest::newRow("host not found, a plain host")
        << QStringLiteral("pop.example.net") << false << N::HostNotFound << notFound
        << QStringLiteral("Winsock Error: #11001\r\nGet Mail: pop.example.net:110: Host not "
                          "found: the server name is unknown, or the name service (DNS) cannot "
                          "be reached.");
    // With a blank name there is no address to show, so the description follows "Get Mail: "
    // directly, without a lone ":110".
    QTest::newRow("host not found, a blank box")
        << QStringLiteral(" ") << false << N::HostNotFound
        << QStringLiteral("No server name was given.")
        << QStringLiteral("Winsock Error: #11001\r\nGet Mail: No server name was given.");
    // An IPv6 address keeps its brackets, as its own colons could not be told from the one before
    // the port otherwise.
    QTest::newRow("connection timed out, pop3:// to an IPv6 address")
        << QStringLiteral("pop3://[2001:db8::5]:1110") << false << N::TimedOut
        << QStringLiteral("The server did not accept the connection within 60 seconds.")
        << QStringLiteral("Winsock Error: #10060\r\nGet Mail: pop3://[2001:db8::5]:1110: The "
                          "server did not accept the connection within 60 seconds.");
    QTest::newRow("no reply after the greeting")
        << QStringLiteral("pop.example.net") << true << N::TimedOut
        << QStringLiteral("The server sent no reply for 300 seconds; the connection timed out.")
        << QStringLiteral("Winsock Error: #10060\r\nGet Mail: pop.example.net:110: The server "
                          "sent no reply for 300 seconds; the connection timed out.");
    QTest::newRow("closed by the server, pop3s://")
        << QStringLiteral("pop3s://pop.example.net:1995") << true << N::ClosedByServer
        << QStringLiteral("The server closed the connection.")
        << QStringLiteral("Winsock Error: #10101\r\nGet Mail: pop3s://pop.example.net:1995: The "
                          "server closed the connection.");
    QTest::newRow("handshake, pop3s://")
        << QStringLiteral("pop3s://pop.example.net") << false << N::TlsHandshakeFailed
        << QStringLiteral("The secure connection could not be set up: no shared cipher")
        << QStringLiteral("Winsock Error: #10201\r\nGet Mail: pop3s://pop.example.net:995: The "
                          "secure connection could not be set up: no shared cipher");
    QTest::newRow("certificate, pop3s://")
        << QStringLiteral("pop3s://pop.example.net") << false << N::CertificateRefused
        << QStringLiteral("The certificate of the server pop.example.net was refused: it is "
                          "self-signed, and this computer does not trust it.\r\nIf the server "
                          "is your own, compare this SHA-256 fingerprint with the one it shows: "
                          "AB:CD. Then trust it as \"man tandemlark\" says under CERTIFICATES.")
        // Get Mail had nothing to send: the box says nothing of it.
        << QStringLiteral("Winsock Error: #10202\r\nGet Mail: pop3s://pop.example.net:995: The "
                          "certificate of the server pop.example.net was refused: it is "
                          "self-signed, and this computer does not trust it.\r\nIf the server "
                          "is your own, compare this SHA-256 fingerprint with the one it shows: "
                          "AB:CD. Then trust it as \"man tandemlark\" says under CERTIFICATES.");
}

// Every socket error's box says which job failed and on which server, as the box holds it,
// with the port, under the "Winsock Error" line.
void Pop3SessionTest::socketError_boxNamesTheJobAndTheServer()
{
    QFETCH(QString, server);
    QFETCH(bool, greeted);
    QFETCH(qint16, number);
    QFETCH(QString, description);
    QFETCH(QString, box);
    Harness h;
    h.session.GetMail({ server, QStringLiteral("ann"), QStringLiteral("secret") });
    // The greeting takes the session past connecting, so the error strikes while it waits for the
    // reply to USER. The box has to name the server in the same way at both points.
    if (greeted)
        h.connection.serverSends("+OK ready\r\n");
    h.connection.raiseError(number, description);
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].text, box);
}

void Pop3SessionTest::sendFailure_isReported()
{
    Harness h;
    h.getMail();
    // The connection opens normally, but the first command, USER, cannot be sent. The state is
    // already 1 by then, yet the session is over, and the box looks like that for any other socket
    // error.
    h.connection.failSends = true;
    h.connection.serverSends("+OK ready\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #10057\r\nGet Mail: pop.test:110: not open"));
    QCOMPARE(h.session.popState(), qint32(1));
    QVERIFY(!h.session.isActive());
}

void Pop3SessionTest::repliesWaitWithATimeout()
{
    Harness h;
    h.session.setReplyTimeout(1234);
    h.getMail();
    // The limit is in force from the start, while the greeting is awaited, and still holds for the
    // reply to USER. After the refusal it is back at -1, so a finished session cannot time out
    // later.
    QCOMPARE(h.connection.waitingMs, 1234);
    h.connection.serverSends("+OK\r\n");
    QCOMPARE(h.connection.waitingMs, 1234);
    h.connection.serverSends("-ERR no\r\n");
    QCOMPARE(h.connection.waitingMs, -1);
}

namespace {

// Three messages with lines that begin with "." (stuffed by the server), a bare LF before a
// ".", long runs and short lines, as the server sends them, and as they must be stored.
struct Mailbox {
    // Holds what the server says from the greeting to the reply to QUIT in one string, so that a
    // test can cut it anywhere, also across the border of two replies.
    QByteArray conversation;
    QByteArrayList stored; // message 1 first
    QByteArray wire;
};

// RFC 1939, section 3: a line ends with CR LF (a bare LF ends none), and one that begins with
// "." gets another "." in front.
QByteArray stuffed(const QByteArray &message)
{
    QByteArray out;
    qsizetype lineStart = 0;
    while (lineStart < message.size()) {
        // Only CR LF moves on to the next line. A last line without one runs to the end of the
        // message. The lines "." and ".end" become ".." and "..end", while "abc", a bare LF and
        // "." pass unchanged, as that line begins with "a".
        const qsizetype end = message.indexOf("\r\n", lineStart);
        const qsizetype next = end < 0 ? message.size() : end + 2;
        if (message[lineStart] == '.')
            out += '.';
        out += message.mid(lineStart, next - lineStart);
        lineStart = next;
    }
    return out;
}

Mailbox dottedMailbox()
{
    QByteArrayList messages;
    QByteArray dots;
    // The lines repeat in threes: ".", "..x" and "y". Of the 3000, 2000 begin with a dot and
    // travel with one more, as ".." and "...x", next to lines that must not lose anything.
    for (int line = 0; line < 3000; ++line)
        dots += line % 3 == 0 ? ".\r\n" : line % 3 == 1 ? "..x\r\n" : "y\r\n";
    messages << "Subject: one\r\n\r\n.\r\n.\r\n" // dot lines only
             << "Subject: two\r\n\r\n" + QByteArray(100'000, 'a') + "\r\n" + dots
            + "abc\n.\r\n.end\r\n"
             << QByteArray(); // an empty message
    Mailbox box;
    box.conversation = "+OK ready\r\n+OK\r\n+OK\r\n+OK 3 999\r\n";
    box.wire = "USER ann\r\nPASS secret\r\nSTAT\r\n";
    // The list starts with message 1, but the session fetches from the top, so the empty message 3
    // is sent first. From message 2 on, the reply to the previous DELE comes before the message;
    // the last DELE gets its reply after the loop.
    for (int number = 3; number >= 1; --number) {
        if (number < 3)
            box.conversation += "+OK Marked to be deleted.\r\n";
        box.conversation += "+OK octets\r\n" + stuffed(messages[number - 1]) + ".\r\n";
        box.wire += "RETR " + QByteArray::number(number) + "\r\nDELE " + QByteArray::number(number)
            + "\r\n";
    }
    box.conversation += "+OK Marked to be deleted.\r\n+OK Logging out.\r\n";
    box.wire += "QUIT\r\n";
    // The stored form is made from the message before stuffing, with the CR LF that storing adds,
    // so it does not depend on how stuffed() works.
    for (const QByteArray &message : messages)
        box.stored << message + "\r\n";
    return box;
}

// Offsets that cut the conversation at every place of one kind: inside each terminator, and
// just before and after each "." that begins a line.
QList<qsizetype> cutsAround(const QByteArray &conversation, const QByteArray &needle, int within)
{
    QList<qsizetype> cuts;
    // The search goes on one byte further and so finds overlapping places too. In CR LF "." CR LF
    // "." CR LF the terminator matches at 0 and again at 3.
    for (qsizetype at = conversation.indexOf(needle); at >= 0;
         at = conversation.indexOf(needle, at + 1)) {
        for (int offset = 1; offset <= within; ++offset) {
            // Overlapping matches would give the same offset twice: with 4 cuts each, the places 0
            // and 3 both yield 4. Skipping it keeps the offsets strictly ascending, as
            // serverSendsCut() needs them.
            if (cuts.isEmpty() || cuts.last() < at + offset)
                cuts.push_back(at + offset);
        }
    }
    return cuts;
}

QList<qsizetype> everyPiece(const QByteArray &conversation, qsizetype size)
{
    QList<qsizetype> cuts;
    for (qsizetype at = size; at < conversation.size(); at += size)
        cuts.push_back(at);
    return cuts;
}

QStringList temporaryFiles(const Harness &h)
{
    // Works only because inboxNames() lists hidden files as well.
    QStringList found;
    for (const QString &name : h.inboxNames()) {
        if (name.startsWith(QLatin1String(".incoming-")))
            found << name;
    }
    return found;
}

} // namespace

void Pop3SessionTest::pieces_sameFilesInEverySplit_data()
{
    QTest::addColumn<QList<qsizetype>>("cuts");
    const QByteArray conversation = dottedMailbox().conversation;
    QTest::newRow("the whole conversation at once") << QList<qsizetype>();
    // The conversation is more than 113,000 bytes long, and the single-byte row makes each of them
    // an event with its own wait for the store, so a longer mailbox would slow this row most.
    for (const qsizetype size : { 1, 2, 3, 4, 5, 7, 4096, 65536 })
        QTest::addRow("pieces of %d bytes", int(size)) << everyPiece(conversation, size);
    // The terminator has five bytes, so the offsets 1 to 4 are all the places inside it. For CR LF
    // "." in the next row, offset 2 falls just before the dot and 3 just after it.
    QTest::newRow("cut inside every terminator")
        << cutsAround(conversation, QByteArray("\r\n.\r\n"), 4);
    QTest::newRow("cut around every line-start dot")
        << cutsAround(conversation, QByteArray("\r\n."), 3);
}

void Pop3SessionTest::pieces_sameFilesInEverySplit()
{
    QFETCH(QList<qsizetype>, cuts);
    const Mailbox box = dottedMailbox();
    Harness h;
    h.getMail();
    serverSendsCut(h.connection, box.conversation, cuts);
    QCOMPARE(h.connection.wire, box.wire);
    QVERIFY(h.boxes.boxes.isEmpty());
    for (int number = 1; number <= 3; ++number) {
        const QByteArray stored = h.file(MessageStore::fileName(qint16(number), 1));
        const QByteArray &wanted = box.stored[number - 1];
        // Finds the first byte that differs. With a message of over 100,000 bytes, printing both
        // in full would help nobody; the failure text shows 24 bytes from shortly before that
        // place, percent-encoded so that CR and LF can be seen.
        qsizetype at = 0;
        while (at < stored.size() && at < wanted.size() && stored[at] == wanted[at])
            ++at;
        QVERIFY2(stored == wanted,
            qPrintable(QStringLiteral("message %1 (%2 bytes, %3 wanted) differs at %4: %5")
                           .arg(number)
                           .arg(stored.size())
                           .arg(wanted.size())
                           .arg(at)
                           .arg(QString::fromLatin1(stored.mid(at - 8, 24).toPercentEncoding()))));
    }
    QCOMPARE(h.inboxNames(), QStringList({ "1.eml", "2.eml", "3.eml" }));
    QVERIFY(!h.session.isActive());
}

// The session keeps none of a message: its bytes are in the temporary file as soon as they
// have arrived, un-stuffed, and the box shows only the last piece.
void Pop3SessionTest::largeMessage_goesToItsFileAsItArrives()
{
    QByteArray message;
    for (int line = 0; message.size() < 8 * 1024 * 1024; ++line)
        message
            += line % 50 == 0 ? ".dot line\r\n" : QByteArray(70, char('a' + line % 26)) + "\r\n";
    const QByteArray reply
        = "+OK " + QByteArray::number(message.size()) + " octets\r\n" + stuffed(message) + ".\r\n";
    Harness h;
    h.logInWithCount("+OK 1 9\r\n");
    constexpr qsizetype piece = 64 * 1024;
    // Rounded down to whole pieces, so that the first loop ends exactly at this offset and the
    // last piece the box shows is the one just before it.
    const qsizetype half = reply.size() / 2 / piece * piece;
    for (qsizetype at = 0; at < half; at += piece)
        h.connection.serverSends(reply.mid(at, piece));
    QVERIFY(h.session.mailBuffer().isEmpty());
    QCOMPARE(h.status.last(), reply.mid(half - piece, piece));
    const QStringList temporary = temporaryFiles(h);
    QCOMPARE(temporary.size(), 1);
    // Everything up to the end of the last line seen, un-stuffed, or more.
    const QByteArray written = h.file(temporary.first());
    // The file may fall behind the bytes sent by the status line, the added dots and an unfinished
    // line. Only one line in 50 has a dot added, about 2,400 in the 8 MiB, so the allowance of a
    // fiftieth of the size, some 167,000 bytes, is ample. The next check rules out wrong bytes,
    // such as a dot left in.
    QVERIFY(written.size() > half - message.size() / 50 - 1024);
    QVERIFY(message.startsWith(written));
    QVERIFY(h.connection.sends.last().startsWith("RETR 1"));

    for (qsizetype at = half; at < reply.size(); at += piece)
        h.connection.serverSends(reply.mid(at, piece));
    // This answers DELE 1. It arrives in the last state and ends the session.
    h.connection.serverSends("+OK deleted\r\n");
    QCOMPARE(h.file(QStringLiteral("1.eml")), message + "\r\n");
    QVERIFY(h.connection.wire.endsWith("RETR 1\r\nDELE 1\r\nQUIT\r\n"));
    QVERIFY(temporaryFiles(h).isEmpty());
    QVERIFY(h.boxes.boxes.isEmpty());
}

void Pop3SessionTest::cutOffMessage_leavesNothing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("server closes") << QStringLiteral("closed");
    QTest::newRow("reply times out") << QStringLiteral("timeout");
    QTest::newRow("Get Mail again") << QStringLiteral("getmail");
}

void Pop3SessionTest::cutOffMessage_leavesNothing()
{
    QFETCH(QString, how);
    Harness h;
    h.logInWithCount("+OK 2 9\r\n");
    h.connection.serverSends("+OK\r\nfirst\r\n.\r\n");
    // Stops inside a line that begins with a stuffed dot, so both an open temporary file and an
    // unfinished line are pending when the break comes.
    h.connection.serverSends("+OK\r\n+OK\r\nhalf of the second message\r\n..and a dot");
    // Makes sure there is something to clean up; without it, the check for no temporary files
    // below would pass even if none had been written.
    QCOMPARE(temporaryFiles(h).size(), 1);
    if (how == QLatin1String("closed"))
        h.connection.raiseError(SocketErrorNumber::ClosedByServer, QStringLiteral("closed"));
    else if (how == QLatin1String("timeout"))
        h.connection.raiseError(SocketErrorNumber::TimedOut, QStringLiteral("timed out"));
    else
        h.getMail();
    QVERIFY(temporaryFiles(h).isEmpty());
    // The message finished earlier keeps its file. Only the one that was cut off disappears.
    QCOMPARE(h.inboxNames(), QStringList({ "2.eml" }));
    QVERIFY(!h.connection.wire.contains("DELE 1"));
}

// The sync runs off the window's thread: while it works, events go on being handled and what
// the server sends waits; QUIT goes out only once it has succeeded.
void Pop3SessionTest::quitWaitsForTheSyncOnAWorker()
{
    Harness h;
    h.awaitSyncs = false;
    QSemaphore release;
    std::atomic<QThread *> syncThread = nullptr; // written on the worker, read here
    h.store.setFileSync([&](int descriptor) {
        syncThread = QThread::currentThread();
        // The worker stops here until the test releases the semaphore. Passing the permit on right
        // away lets one release be enough for the file and the folder alike.
        release.acquire();
        release.release(); // every later fsync of the batch goes on at once
        return ::fsync(descriptor) == 0 ? 0 : errno;
    });
    h.logInWithCount("+OK 1 9\r\n");
    h.connection.serverSends("+OK\r\nthe message\r\n.\r\n");
    QVERIFY(h.session.isSyncing());
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\n"));
    // The session is in its last state as soon as the sync begins, although QUIT has not been
    // sent. The state alone therefore does not tell whether the server may delete the mail.
    QCOMPARE(h.session.popState(), qint32(Pop3Session::Quitting));
    // The reply to DELE arrives meanwhile: it must not end the session before QUIT.
    h.connection.serverSends("+OK Marked to be deleted.\r\n");
    int turns = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++turns; });
    probe.start(1);
    QTest::qWait(100);
    // In 100 ms a timer of 1 ms could fire up to about 100 times. Asking for 5 leaves room for a
    // slow machine and still fails if the window's thread is blocked by the fsync.
    QVERIFY(turns >= 5);
    QVERIFY(h.session.isSyncing());
    QVERIFY(!h.connection.wire.contains("QUIT"));
    QCOMPARE(h.connection.closeCount, 0);
    QVERIFY(syncThread && syncThread != QThread::currentThread());

    release.release();
    QTRY_VERIFY(!h.session.isSyncing());
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
    // Then the reply that waited closes the connection, as in state 6 it always does.
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(!h.session.isActive());
    // The waiting reply is shown after the QUIT echo, which proves that it was held back and not
    // handled while the sync ran.
    QCOMPARE(h.status.texts.mid(h.status.texts.size() - 2),
        QByteArrayList({ "QUIT", "+OK Marked to be deleted.\r\n" }));
    QVERIFY(h.boxes.boxes.isEmpty());
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("the message\r\n\r\n"));
}

void Pop3SessionTest::getMailDuringTheSync_sendsNoQuit()
{
    Harness h;
    h.awaitSyncs = false;
    QSemaphore release;
    h.store.setFileSync([&](int descriptor) {
        release.acquire();
        release.release();
        return ::fsync(descriptor) == 0 ? 0 : errno;
    });
    h.logInWithCount("+OK 1 9\r\n");
    h.connection.serverSends("+OK\r\nthe message\r\n.\r\n");
    QVERIFY(h.session.isSyncing());
    h.getMail();
    // The new Get Mail lets go of the sync at once, though the worker is still stuck in its fsync.
    QVERIFY(!h.session.isSyncing());
    release.release();
    // Gives the old sync time to finish and its report time to arrive. A QUIT sent because of that
    // report would go to the new connection, before it has even logged in.
    QTest::qWait(100);
    QVERIFY(!h.connection.wire.contains("QUIT"));
    QCOMPARE(h.session.popState(), qint32(Pop3Session::AwaitingGreeting));
    // The new session runs its course, QUIT included.
    h.awaitSyncs = true;
    h.connection.wire.clear();
    h.connection.serverSends("+OK\r\n+OK\r\n+OK\r\n+OK 1 5\r\n");
    h.connection.serverSends("+OK\r\nthe message\r\n.\r\n");
    QCOMPARE(h.connection.wire,
        QByteArray("USER ann\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n"));
    // The second session gets the same message again and finds it in the file the first one left,
    // so there is still only one.
    QCOMPARE(h.inboxNames(), QStringList({ "1.eml" }));
}

void Pop3SessionTest::getMailDuringTheSync_nextSyncTakesOver_data()
{
    QTest::addColumn<bool>("replaceFlushedFile");
    QTest::newRow("files left as they were") << false;
    // Same bytes, another inode: what was flushed is no longer the file.
    QTest::newRow("a flushed file replaced meanwhile") << true;
}

// The sync that a new Get Mail abandons has flushed one file and holds the fsync of the next:
// the new session's sync flushes neither again, waits for exactly that fsync and no more of
// the abandoned list, then does the rest and the folder. A file replaced since its fsync is
// flushed again.
void Pop3SessionTest::getMailDuringTheSync_nextSyncTakesOver()
{
    QFETCH(bool, replaceFlushedFile);
    Harness h;
    h.awaitSyncs = false;
    QSemaphore held;
    QSemaphore release;
    std::atomic<int> calls = 0;
    std::mutex mutex;
    QByteArrayList flushed; // what each fsync that returned made durable, in order
    h.store.setFileSync([&](int descriptor) {
        // Only the second fsync is held. The first has returned by then, and later ones run
        // through, whichever session's sync makes them; the counter runs on across both sessions.
        if (++calls == 2) {
            held.release();
            release.acquire();
        }
        struct stat info { };
        if (::fstat(descriptor, &info) != 0 || ::fsync(descriptor) != 0)
            return errno;
        const std::lock_guard lock(mutex);
        // Noted only after fsync has succeeded, so a file whose fsync is still held is not in the
        // list yet.
        flushed.push_back(QByteArray::number(quint64(info.st_dev)) + ':'
            + QByteArray::number(quint64(info.st_ino)));
        return 0;
    });
    // A deep copy: nothing the worker writes is shared with what this thread reads.
    const auto flushedNow = [&] {
        const std::lock_guard lock(mutex);
        QByteArrayList copy;
        for (const QByteArray &identity : std::as_const(flushed))
            copy.push_back(QByteArray(identity.constData(), identity.size()));
        return copy;
    };
    const auto serveThreeMessages = [&h](const QByteArray &statReply) {
        h.logInWithCount(statReply);
        h.connection.serverSends("+OK\r\nthree\r\n.\r\n");
        h.connection.serverSends("+OK\r\n+OK\r\ntwo\r\n.\r\n");
        h.connection.serverSends("+OK\r\n+OK\r\none\r\n.\r\n");
    };
    serveThreeMessages("+OK 3 60\r\n");
    QVERIFY(h.session.isSyncing());
    // Waits until the worker has reached the second fsync. The limit of 10 seconds makes a sync
    // that never gets there a failed check and not a test that hangs.
    QVERIFY(held.tryAcquire(1, 10'000)); // 3.eml is flushed, 2.eml's fsync is under way
    const QByteArray three = h.identity(QStringLiteral("3.eml"));
    const QByteArray two = h.identity(QStringLiteral("2.eml"));
    const QByteArray one = h.identity(QStringLiteral("1.eml"));
    QCOMPARE(flushedNow(), QByteArrayList({ three }));
    if (replaceFlushedFile) {
        // The copy is renamed over 3.eml, so the name and the bytes stay and the message is still
        // recognised, but the inode is new. The fsync done earlier says nothing about this file.
        h.put(QStringLiteral("3.copy"), h.file(QStringLiteral("3.eml")));
        const QByteArray copy = QFile::encodeName(h.inbox.InboxPath(QStringLiteral("3.copy")));
        const QByteArray name = QFile::encodeName(h.inbox.InboxPath(QStringLiteral("3.eml")));
        QCOMPARE(::rename(copy.constData(), name.constData()), 0);
    }
    const QByteArray threeNow = h.identity(QStringLiteral("3.eml"));

    h.getMail();
    h.connection.wire.clear();
    serveThreeMessages("+OK 3 60\r\n");
    QVERIFY(h.session.isSyncing());
    QTest::qWait(100);
    // Held by the one fsync under way, not by anything else of the abandoned list.
    QVERIFY(h.session.isSyncing());
    QVERIFY(!h.connection.wire.contains("QUIT"));
    // Nothing new may have been flushed while the one fsync is held: the new sync waits for it and
    // does not start on the rest of its own list.
    QCOMPARE(flushedNow(), QByteArrayList({ three }));

    release.release();
    QTRY_VERIFY(!h.session.isSyncing());
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
    // Without a replacement the fsyncs are 3.eml, 2.eml, 1.eml and the folder, four in all. With
    // one, the new 3.eml comes in after 2.eml, which makes five. The folder is last, once the
    // files it names are on disk.
    QByteArrayList expected { three, two };
    if (replaceFlushedFile)
        expected.push_back(threeNow);
    expected << one << h.identity();
    QCOMPARE(flushedNow(), expected);
    QCOMPARE(h.inboxNames(), QStringList({ "1.eml", "2.eml", "3.eml" }));
}

// A write that fails half way through a message (here the file-size limit, which binds root
// too): the critical box with the system's words, no DELE, nothing left in the inbox, and,
// as with every failure caught while storing, the connection stays open.
void Pop3SessionTest::writeFailsMidMessage_noDeleNoFile()
{
    Harness h;
    h.logInWithCount("+OK 1 9\r\n");
    // The status line goes ahead before the limit is set, so that the failure falls into the body
    // of the message.
    h.connection.serverSends("+OK\r\n");
    {
        rlimit before {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
        // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // leaves the write to fail with EFBIG, the error the box has to show.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Limit and handler hold for the whole process. The guard puts them back at the end of the
        // block, also when a check returns early, so the checks after it and other tests can write
        // normally.
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, oldHandler);
        });
        rlimit limited = before;
        // Only the soft limit is lowered. The hard one stays, as a process without privileges
        // could not raise it again afterwards.
        limited.rlim_cur = 256 * 1024;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        const QByteArray line = QByteArray(998, 'x') + "\r\n";
        // A piece is 16 lines of 1000 bytes. Sixteen pieces make 256,000 bytes, still below the
        // limit of 262,144; the seventeenth goes past it. The loop ends once the session has
        // stopped, and 64 pieces are the upper bound if it never does.
        for (int piece = 0; piece < 64 && h.session.isActive(); ++piece)
            h.connection.serverSends(line.repeated(16));
    }
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("Tandemlark"));
    QVERIFY2(h.boxes.boxes[0].text.contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
        qPrintable(h.boxes.boxes[0].text));
    QVERIFY(!h.connection.wire.contains("DELE"));
    QVERIFY(h.inboxNames().isEmpty());
    QCOMPARE(h.connection.closeCount, 0);
    QVERIFY(h.connection.open);
}

// An application object without a display is enough: the tests need the event loop for timers,
// waits and the workers' reports, but open no window.
QTEST_GUILESS_MAIN(Pop3SessionTest)
#include "tst_pop3session.moc"
