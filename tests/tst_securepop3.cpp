// SPDX-License-Identifier: GPL-3.0-or-later
// The forms of the POP3 server box and the secure session, driven by a scripted connection.
#include "files/InboxFolder.h"
#include "net/Connection.h"
#include "net/ServerAddress.h"
#include "pop3/Pop3Session.h"
#include "store/MessageStore.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// Drives a Pop3Session without a network: a fake connection records the commands sent, recorders
// keep the status texts and boxes, and a real store writes into a temporary folder. A test calls
// getMail, plays the server's side in order with serverSends or raiseError, then compares the
// wire, the files and the boxes. The replies carry no tag, so a script has to deliver them in the
// order of the commands they answer. Writes and the sync finish on a worker, so a test that
// expects QUIT first waits for the sync.
constexpr quint16 sessionPort = 11110; // the session's own port, as the tests give one

// Everything one session needs, built fresh for each test row, so that no mailbox file, box or
// sent command leaks from one case into the next.
struct Harness {
    Harness()
        : inbox(app.path())
        , store(inbox)
        , session(connection, status, boxes, store, sessionPort)
    {
        // The store writes on a worker: each event is handled whole, the store's news of its
        // writes included, before the server sends more.
        connection.afterDelivery = [this] { store.settleWrites(); };
        // A fresh temporary directory is empty, so the folder is made here, before a test can
        // start a session that stores messages.
        QDir(app.path()).mkdir(QStringLiteral("Inbox"));
    }
    void getMail(const QString &server)
    {
        // The same name and password each time, so the expected wire can be written out literally
        // as USER ann and PASS secret.
        session.GetMail({ server, QStringLiteral("ann"), QStringLiteral("secret") });
    }
    // Greeting, login and the reply to CAPA (if any) on pop3s://, up to the STAT reply.
    void logInSecurely(const QByteArray &capaReply, const QByteArray &statReply)
    {
        // Each text answers the command the one before it drew out: the greeting brings USER, the
        // first +OK brings PASS, the login reply brings CAPA, the end of the capability list
        // brings STAT, and the STAT reply brings the first RETR.
        getMail(QStringLiteral("pop3s://pop.example.com"));
        connection.tlsDone();
        connection.serverSends("+OK ready\r\n");
        connection.serverSends("+OK\r\n");
        connection.serverSends("+OK Logged in.\r\n");
        connection.serverSends(capaReply);
        connection.serverSends(statReply);
    }
    // A file that cannot be opened reads as "<missing>", so a failed comparison tells an absent
    // file from an empty one.
    QByteArray file(const QString &name) const
    {
        QFile f(inbox.InboxPath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Runs the event loop while it waits, which lets the worker's report reach the session. It
    // returns at once when no sync is under way, and false after ten seconds.
    bool waitForSync() const
    {
        return QTest::qWaitFor([this] { return !session.isSyncing(); }, 10'000);
    }

    // The order of these members matters: they are constructed from top to bottom, and each is
    // handed to a later one. The session comes last because it uses the connection, the recorders
    // and the store; it is therefore destroyed first, and the directory last.
    QTemporaryDir app;
    InboxFolder inbox;
    MessageStore store;
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session;
};

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds.
// Columns are fetched by name and type, so a renamed or retyped column has to change in both.
class SecurePop3Test : public QObject {
    Q_OBJECT
private slots:
    void serverBox_formsConnectAsTheyName_data();
    void serverBox_formsConnectAsTheyName();
    void serverBox_unreadableForm_isRefusedBeforeAnyConnection();
    void pop3s_sessionIsTheSessionOfOld_data();
    void pop3s_sessionIsTheSessionOfOld();
    void quit_secureFormReadsTheReplyToQuit_data();
    void quit_secureFormReadsTheReplyToQuit();
    void plainForms_neverAskForCapabilities_data();
    void plainForms_neverAskForCapabilities();
    void pipelining_retrGoOutTogetherAndEachDeleFollowsItsFile();
    void pipelining_windowBoundedInCommands();
    void pipelining_refusedRetrInTheWindow_nothingDeletedNoQuit();
    void pipelining_refusedDele_sessionGoesOnAsWithout();
    void pipelining_capaListThatNeverEnds_isRefused();
    void tlsFailure_oneBoxAndTheSessionStops_data();
    void tlsFailure_oneBoxAndTheSessionStops();
    void anyError_endsTheSession_data();
    void anyError_endsTheSession();
    void usualMistake_boxNamesTheFormThatFits_data();
    void usualMistake_boxNamesTheFormThatFits();
    void credentials_wipedWheneverTheSessionEnds_data();
    void credentials_wipedWheneverTheSessionEnds();
};

void SecurePop3Test::serverBox_formsConnectAsTheyName_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("connect");
    QTest::newRow("host") << QStringLiteral("pop.example.com")
                          << QStringLiteral("pop.example.com:11110");
    // A bare host is not trimmed: the blanks on both sides reach the connection, which is why one
    // stands before the colon.
    QTest::newRow("host kept as typed")
        << QStringLiteral(" pop.example.com ") << QStringLiteral(" pop.example.com :11110");
    // An empty box is not refused as a form; it still leads to a connect, with an empty host name.
    QTest::newRow("empty") << QString() << QStringLiteral(":11110");
    QTest::newRow("pop3s") << QStringLiteral("pop3s://pop.example.com")
                           << QStringLiteral("tls://pop.example.com:995");
    // The scheme is recognised in capitals too, and a port that is written out replaces 995.
    QTest::newRow("pop3s port") << QStringLiteral("POP3S://pop.example.com:1995")
                                << QStringLiteral("tls://pop.example.com:1995");
    // The brackets only separate the address from the port, so the host handed on is ::1 without
    // them.
    QTest::newRow("pop3s IPv6") << QStringLiteral("pop3s://[::1]:995")
                                << QStringLiteral("tls://::1:995");
    QTest::newRow("pop3") << QStringLiteral("pop3://pop.example.com")
                          << QStringLiteral("pop.example.com:110");
    QTest::newRow("pop3 port") << QStringLiteral("pop3://pop.example.com:2110")
                               << QStringLiteral("pop.example.com:2110");
}

void SecurePop3Test::serverBox_formsConnectAsTheyName()
{
    QFETCH(QString, server);
    QFETCH(QString, connect);
    Harness h;
    h.getMail(server);
    // Comparing the whole list also proves that there was exactly one attempt to connect.
    QCOMPARE(h.connection.connects, QStringList { connect });
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(h.session.isActive());
}

void SecurePop3Test::serverBox_unreadableForm_isRefusedBeforeAnyConnection()
{
    Harness h;
    h.getMail(QStringLiteral("pop.example.com"));
    h.connection.serverSends("+OK ready\r\n");
    // By now the greeting has drawn out USER, so the snapshot holds that one command and the
    // session is waiting for its reply.
    const QByteArray wire = h.connection.wire;
    for (const QString &server : { QStringLiteral("pop3s://pop.example.com:99999"),
             QStringLiteral("smtps://mail.example.com"), QStringLiteral("pop3s://") }) {
        // The boxes are cleared for each form, so the count of one below belongs to this form
        // alone. The three forms fail for different reasons: a port above 65535, a scheme of
        // another protocol, and no host.
        h.boxes.boxes.clear();
        h.getMail(server);
        QCOMPARE(h.boxes.boxes.size(), 1);
        QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
        QCOMPARE(h.boxes.boxes[0].text, parseServerAddress(MailProtocol::Pop3, server).error);
    }
    // The session under way goes on undisturbed.
    QCOMPARE(h.connection.connects.size(), 1);
    // The first Get Mail accounts for this one abort. A count of two would mean that a refused
    // form had cut off the session under way.
    QCOMPARE(h.connection.abortCount, 1);
    QVERIFY(h.session.isActive());
    // This answers the USER sent before the refused forms; PASS must follow with the original
    // password, as if nothing had happened in between.
    h.connection.serverSends("+OK\r\n");
    QCOMPARE(h.connection.wire, wire + "PASS secret\r\n");
}

// A server that refuses CAPA, or lists no PIPELINING, gets the session of old after it.
void SecurePop3Test::pop3s_sessionIsTheSessionOfOld_data()
{
    QTest::addColumn<QByteArray>("capaReply");
    QTest::newRow("CAPA refused") << QByteArray("-ERR unknown command\r\n");
    // Near misses: one keyword merely contains the word and another has it as an argument. Only a
    // line whose own keyword is PIPELINING may switch pipelining on.
    QTest::newRow("no PIPELINING")
        << QByteArray("+OK\r\nTOP\r\nUIDL\r\nX-PIPELINING-NOT\r\nSASL PIPELINING\r\n.\r\n");
    QTest::newRow("empty list") << QByteArray("+OK\r\n.\r\n");
}

void SecurePop3Test::pop3s_sessionIsTheSessionOfOld()
{
    QFETCH(QByteArray, capaReply);
    Harness h;
    h.getMail(QStringLiteral("pop3s://pop.example.com"));
    QVERIFY(h.connection.secure);
    h.connection.tlsDone();
    h.connection.serverSends("+OK ready\r\n");
    h.connection.serverSends("+OK\r\n");
    h.connection.serverSends("+OK Logged in.\r\n");
    h.connection.serverSends(capaReply);
    // Two messages are announced, and they are fetched from the highest number down: RETR 2, then
    // RETR 1.
    h.connection.serverSends("+OK 2 14\r\n");
    h.connection.serverSends("+OK 7 octets\r\nHello.\r\n.\r\n");
    // Two replies in one piece: the first +OK belongs to DELE 2, the second opens the answer to
    // RETR 1. The session must split them by content, not by delivery.
    h.connection.serverSends("+OK\r\n+OK 7 octets\r\nAgain.\r\n.\r\n");
    h.connection.serverSends("+OK\r\n+OK bye\r\n");
    // QUIT waits for the sync, which reports back from a worker thread.
    QVERIFY(h.waitForSync());
    QVERIFY(!h.session.isPipelining());
    QCOMPARE(h.connection.wire,
        QByteArray("USER ann\r\nPASS secret\r\nCAPA\r\nSTAT\r\nRETR 2\r\nDELE 2\r\nRETR "
                   "1\r\nDELE 1\r\nQUIT\r\n"));
    QCOMPARE(h.connection.sends.size(), 9); // one command a write
    // The password goes to the status display masked, although the wire above carries it in clear.
    QCOMPARE(h.status.texts.value(3), QByteArray("PASS ******"));
    // The line with the single dot that ends the message is not stored as such: "Hello.", CRLF,
    // dot, CRLF becomes "Hello." followed by two CRLF.
    QCOMPARE(h.file(QStringLiteral("2.eml")), QByteArray("Hello.\r\n\r\n"));
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("Again.\r\n\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(!h.session.isActive());
}

void SecurePop3Test::quit_secureFormReadsTheReplyToQuit_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QByteArray>("capaReply"); // on pop3s:// only
    QTest::addColumn<QByteArray>("quitReply"); // empty: the connection closes before it
    QTest::addColumn<QString>("box");
    QTest::newRow("pop3s://") << "pop3s://pop.example.com" << QByteArray("+OK\r\n.\r\n")
                              << QByteArray("+OK bye\r\n") << QString();
    QTest::newRow("pop3s://, pipelined")
        << "pop3s://pop.example.com" << QByteArray("+OK\r\nPIPELINING\r\n.\r\n")
        << QByteArray("+OK bye\r\n") << QString();
    // A refusal of QUIT is worth a box because the server carries out the deletions only then; the
    // box keeps the server's line with its CRLF.
    QTest::newRow("pop3s://, QUIT refused")
        << "pop3s://pop.example.com" << QByteArray("+OK\r\n.\r\n")
        << QByteArray("-ERR some deleted messages not removed\r\n")
        << "POP3 Error: -ERR some deleted messages not removed\r\n";
    QTest::newRow("pop3://: the first text closes")
        << "pop3://pop.example.com" << QByteArray() << QByteArray() << QString();
    QTest::newRow("host: the first text closes")
        << "pop.example.com" << QByteArray() << QByteArray() << QString();
}

// After the last message, DELE and (once the sync is done) QUIT: on pop3s:// the reply to the
// DELE does not end the session, the reply to QUIT does, so that the secure connection is
// closed once the server has answered; the plain forms close on the first text.
void SecurePop3Test::quit_secureFormReadsTheReplyToQuit()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, capaReply);
    QFETCH(QByteArray, quitReply);
    QFETCH(QString, box);
    Harness h;
    h.getMail(server);
    // The flag is set by the connect inside getMail, so it can only be read after that call. Plain
    // forms have no handshake to finish.
    if (h.connection.secure)
        h.connection.tlsDone();
    h.connection.serverSends("+OK ready\r\n");
    h.connection.serverSends("+OK\r\n");
    h.connection.serverSends("+OK Logged in.\r\n");
    if (!capaReply.isEmpty())
        h.connection.serverSends(capaReply);
    h.connection.serverSends("+OK 1 7\r\n");
    h.connection.serverSends("+OK 7 octets\r\nHello.\r\n.\r\n");
    QVERIFY(h.waitForSync());
    // QUIT is already out while the reply to DELE 1 is still due, so two replies are expected from
    // here on.
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
    h.connection.serverSends("+OK marked\r\n");
    if (quitReply.isEmpty()) {
        // The plain form ends on this reply to DELE 1 and does not wait for the one to QUIT.
        QCOMPARE(h.connection.closeCount, 1);
        QVERIFY(!h.session.isActive());
        QCOMPARE(h.status.last(), QByteArray("+OK marked\r\n"));
        QVERIFY(h.boxes.boxes.isEmpty());
        return;
    }
    QCOMPARE(h.connection.closeCount, 0);
    QVERIFY(h.session.isActive());
    h.connection.serverSends(quitReply);
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.status.last(), quitReply);
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("Hello.\r\n\r\n"));
    QStringList boxes;
    // The texts are gathered into one list so that a single comparison catches a missing box, a
    // wrong one and a surplus one.
    for (const ShownBox &shown : h.boxes.boxes)
        boxes.append(shown.text);
    QCOMPARE(boxes, box.isEmpty() ? QStringList() : QStringList { box });
}

// Whatever the server would offer, the plain forms send the commands of old, byte for byte.
void SecurePop3Test::plainForms_neverAskForCapabilities_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("host") << QStringLiteral("pop.example.com");
    QTest::newRow("pop3") << QStringLiteral("pop3://pop.example.com:2110");
}

void SecurePop3Test::plainForms_neverAskForCapabilities()
{
    QFETCH(QString, server);
    Harness h;
    h.getMail(server);
    // The word in the greeting is bait: it must not make a plain session ask for capabilities or
    // pipeline.
    h.connection.serverSends("+OK ready <pipelining@example.com>\r\n");
    h.connection.serverSends("+OK\r\n");
    h.connection.serverSends("+OK Logged in.\r\n");
    h.connection.serverSends("+OK 3 21\r\n");
    h.connection.serverSends("+OK\r\nthree\r\n.\r\n");
    h.connection.serverSends("+OK\r\n+OK\r\ntwo\r\n.\r\n");
    h.connection.serverSends("+OK\r\n+OK\r\none\r\n.\r\n");
    QVERIFY(h.waitForSync());
    const QByteArray old = "USER ann\r\nPASS secret\r\nSTAT\r\nRETR 3\r\nDELE 3\r\nRETR 2\r\nDELE "
                           "2\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n";
    QCOMPARE(h.connection.wire, old);
    // The text ends with a line feed, so split leaves an empty eleventh piece; mid keeps the ten
    // commands. Each loses its line feed, which the loop below puts back.
    const QByteArrayList oneEach = old.split('\n').mid(0, 10);
    QCOMPARE(h.connection.sends.size(), oneEach.size());
    for (qsizetype i = 0; i < oneEach.size(); ++i)
        QCOMPARE(h.connection.sends[i], oneEach[i] + '\n');
    QVERIFY(!h.session.isPipelining());
}

// With PIPELINING the RETR go out in one write; each DELE goes only once its message's file
// is in place, and QUIT only after the sync.
void SecurePop3Test::pipelining_retrGoOutTogetherAndEachDeleFollowsItsFile()
{
    // The keyword comes in lower case here, so this test also fails if the comparison becomes
    // case-sensitive.
    Harness h;
    h.logInSecurely(
        "+OK Capability list follows\r\nTOP\r\npipelining\r\nUIDL\r\n.\r\n", "+OK 3 21\r\n");
    QVERIFY(h.session.isPipelining());
    QCOMPARE(h.connection.sends.size(), 5); // USER, PASS, CAPA, STAT, the RETR
    QCOMPARE(h.connection.sends.last(), QByteArray("RETR 3\r\nRETR 2\r\nRETR 1\r\n"));
    QCOMPARE(h.status.last(), QByteArray("RETR 1"));

    // The first message in two pieces: no DELE before its end.
    h.connection.serverSends("+OK 7 octets\r\nthr");
    QCOMPARE(h.connection.sends.size(), 5);
    // A message that is still arriving must not be visible under its final name.
    QVERIFY(!QFile::exists(h.inbox.InboxPath(QStringLiteral("3.eml"))));
    h.connection.serverSends("ee\r\n.\r\n");
    QCOMPARE(h.connection.sends.size(), 6);
    QCOMPARE(h.connection.sends.last(), QByteArray("DELE 3\r\n"));
    QCOMPARE(h.file(QStringLiteral("3.eml")), QByteArray("three\r\n\r\n"));

    // Two messages and the reply to the first DELE in one piece: both DELE in one write, once
    // both files are in place.
    h.connection.serverSends("+OK\r\ntwo\r\n.\r\n+OK\r\none\r\n.\r\n+OK Marked\r\n");
    // The reply to DELE 3 comes after both messages because RETR 2 and RETR 1 were sent before
    // that DELE. The count goes from six to seven, so the two new DELE shared one write.
    QCOMPARE(h.connection.sends.size(), 7);
    QCOMPARE(h.connection.sends.last(), QByteArray("DELE 2\r\nDELE 1\r\n"));
    QCOMPARE(h.file(QStringLiteral("2.eml")), QByteArray("two\r\n\r\n"));
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("one\r\n\r\n"));
    QVERIFY(h.waitForSync());
    QVERIFY(h.connection.wire.endsWith("DELE 2\r\nDELE 1\r\nQUIT\r\n"));
    QVERIFY(h.session.isActive()); // the reply to the last DELE is still to come
    // Three replies are due at this point, to DELE 2, DELE 1 and QUIT, and only the third may end
    // the session. This is the first of them.
    h.connection.serverSends("+OK\r\n");
    QVERIFY(h.session.isActive());
    h.connection.serverSends("+OK\r\n+OK bye\r\n");
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(h.boxes.boxes.isEmpty());
}

void SecurePop3Test::pipelining_windowBoundedInCommands()
{
    Harness h;
    h.logInSecurely("+OK\r\nPIPELINING\r\n.\r\n", "+OK 100 2000\r\n");
    // The mailbox is larger than the window, so the first write holds pipelineDepth commands: RETR
    // 100 down to RETR 101 minus the depth.
    QByteArray first;
    for (int number = 100; number > 100 - Pop3Session::pipelineDepth; --number)
        first += "RETR " + QByteArray::number(number) + "\r\n";
    QCOMPARE(h.connection.sends.last(), first);
    h.connection.serverSends("+OK\r\nhundred\r\n.\r\n");
    // One finished message frees one place, which the next RETR down takes. The DELE in the same
    // write does not use up a place.
    QCOMPARE(h.connection.sends.last(),
        "DELE 100\r\nRETR " + QByteArray::number(100 - Pop3Session::pipelineDepth) + "\r\n");
    // Commands the server does not take in hold back further RETR, never the DELE.
    h.connection.holdWrites = true;
    // One byte over the limit is enough to hold back the next RETR.
    h.connection.queued = Pop3Session::pipelineUnsentBytes + 1;
    h.connection.serverSends("+OK\r\n+OK\r\nninety-nine\r\n.\r\n");
    QCOMPARE(h.connection.sends.last(), QByteArray("DELE 99\r\n"));
    h.connection.queued = 0;
    h.connection.serverSends("+OK\r\n+OK\r\nninety-eight\r\n.\r\n");
    // With the queue empty again two places are free: the one left unused in the previous round,
    // 99 minus the depth, and the one this message has just freed.
    QCOMPARE(h.connection.sends.last(),
        "DELE 98\r\nRETR " + QByteArray::number(99 - Pop3Session::pipelineDepth) + "\r\nRETR "
            + QByteArray::number(98 - Pop3Session::pipelineDepth) + "\r\n");
    QVERIFY(h.boxes.boxes.isEmpty());
}

// A RETR refused while others are in flight: the box of old, the connection closed without
// QUIT, so the server deletes nothing, and the files stored stay.
void SecurePop3Test::pipelining_refusedRetrInTheWindow_nothingDeletedNoQuit()
{
    Harness h;
    h.logInSecurely("+OK\r\nPIPELINING\r\n.\r\n", "+OK 3 21\r\n");
    // All three answers come in one piece, so the last message is already at hand when the refusal
    // is read. It must be dropped, not stored after the session has ended.
    h.connection.serverSends("+OK\r\nthree\r\n.\r\n-ERR no such message\r\n+OK\r\none\r\n.\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].text, QStringLiteral("POP3 Error: -ERR no such message\r\n"));
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
    QCOMPARE(h.connection.closeCount, 1);
    QVERIFY(!h.session.isActive());
    QVERIFY(!h.connection.wire.contains("QUIT"));
    // Only DELE 1 is ruled out here; message 3 was stored before the refusal, so its DELE may have
    // been sent. Without QUIT the server does not act on it.
    QVERIFY(!h.connection.wire.contains("DELE 1"));
    QCOMPARE(h.file(QStringLiteral("3.eml")), QByteArray("three\r\n\r\n"));
    QVERIFY(!QFile::exists(h.inbox.InboxPath(QStringLiteral("1.eml"))));
}

void SecurePop3Test::pipelining_refusedDele_sessionGoesOnAsWithout()
{
    Harness h;
    h.logInSecurely("+OK\r\nPIPELINING\r\n.\r\n", "+OK 2 14\r\n");
    h.connection.serverSends("+OK\r\ntwo\r\n.\r\n");
    // The refusal follows the message because RETR 1 was sent before DELE 2. It concerns DELE 2
    // and raises no box: the message is stored and merely stays on the server.
    h.connection.serverSends("+OK\r\none\r\n.\r\n-ERR cannot delete\r\n");
    QVERIFY(h.waitForSync());
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
    QCOMPARE(h.file(QStringLiteral("1.eml")), QByteArray("one\r\n\r\n"));
    // The reply to the last DELE arrives after QUIT: there a refusal is reported.
    h.connection.serverSends("-ERR cannot delete\r\n");
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
    QVERIFY(!h.session.isActive());
}

void SecurePop3Test::pipelining_capaListThatNeverEnds_isRefused()
{
    Harness h;
    // The list is opened but not ended by its dot line, and the empty second argument delivers no
    // STAT reply.
    h.logInSecurely("+OK\r\n", QByteArray());
    // Sends at most one line more than the limit. The loop also stops when the session does, so a
    // session that accepted endless lines would fail the check below, not hang the test.
    for (int line = 0; line <= Pop3Session::maximumCapaLines && h.session.isActive(); ++line)
        h.connection.serverSends("X-CAPABILITY\r\n");
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    // STAT never went out: the session gave up while it was still reading the list.
    QVERIFY(h.connection.wire.endsWith("CAPA\r\n"));
}

void SecurePop3Test::tlsFailure_oneBoxAndTheSessionStops_data()
{
    QTest::addColumn<qint16>("number");
    QTest::newRow("certificate") << SocketErrorNumber::CertificateRefused;
    QTest::newRow("handshake") << SocketErrorNumber::TlsHandshakeFailed;
}

void SecurePop3Test::tlsFailure_oneBoxAndTheSessionStops()
{
    QFETCH(qint16, number);
    Harness h;
    h.getMail(QStringLiteral("pop3s://pop.example.com"));
    // The error comes before tlsDone, so the secure connection has not yet been established.
    h.connection.raiseError(number, QStringLiteral("why, and the fingerprint"));
    QVERIFY(!h.session.isActive());
    // No reply is being waited for any more. A wait left running could report a timeout for a
    // session that has already ended.
    QCOMPARE(h.connection.waitingMs, -1);
    // The server's hang-up after a failed handshake tells nothing new.
    h.connection.raiseError(SocketErrorNumber::ClosedByServer, QStringLiteral("closed"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    // The connection's words whole: Get Mail adds no "Nothing was sent", as it had nothing to
    // send, and a refused certificate's advice is the connection's own.
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #%1\r\nGet Mail: pop3s://pop.example.com:995: why, and the "
                       "fingerprint")
            .arg(number));
    // Not even USER was written, so neither the name nor the password left the program.
    QVERIFY(h.connection.wire.isEmpty());
}

void SecurePop3Test::anyError_endsTheSession_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("named"); // the job and the server, as the box names them
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    // Each number is tried in two states, in the middle of a plain login and while a secure
    // connection is being made, because the end of the session must not depend on either.
    for (const qint16 number : everySocketErrorNumber()) {
        QTest::addRow("host, greeted, %d", number)
            << QStringLiteral("pop.example.com")
            << QStringLiteral("Get Mail: pop.example.com:%1").arg(sessionPort) << true << number;
        QTest::addRow("pop3s, connecting, %d", number)
            << QStringLiteral("pop3s://pop.example.com")
            << QStringLiteral("Get Mail: pop3s://pop.example.com:995") << false << number;
    }
}

// An error ends the connection, so it ends the session: one box, and the session inactive.
void SecurePop3Test::anyError_endsTheSession()
{
    QFETCH(QString, server);
    QFETCH(QString, named);
    QFETCH(bool, greeted);
    QFETCH(qint16, number);
    Harness h;
    h.getMail(server);
    if (greeted)
        h.connection.serverSends("+OK ready\r\n");
    h.connection.raiseError(number, QStringLiteral("why"));
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.connection.waitingMs, -1);
    QCOMPARE(h.boxes.boxes.size(), 1);
    // Only the beginning is compared, since for some numbers the box adds advice after the reason.
    QVERIFY2(h.boxes.boxes[0].text.startsWith(
                 QStringLiteral("Winsock Error: #%1\r\n%2: why").arg(number).arg(named)),
        qPrintable(h.boxes.boxes[0].text));
    // A reply that arrives after the error must not draw out the next command, which here would be
    // PASS.
    const QByteArray wire = h.connection.wire;
    h.connection.serverSends("+OK late\r\n");
    QCOMPARE(h.connection.wire, wire);
}

void SecurePop3Test::usualMistake_boxNamesTheFormThatFits_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("named"); // the server as the box names it
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<int>("greetingWaitMs");
    QTest::addColumn<QString>("box");
    namespace N = SocketErrorNumber;
    const int fiveMinutes = Pop3Session::defaultReplyTimeoutMs;
    // Shared ending for the rows whose port is not 995. The row that already uses 995 leaves it
    // out, as it would recommend the port just tried.
    const QString pop3sPort
        = QStringLiteral("; pop3s:// needs a port that begins with TLS, usually 995.");
    QTest::newRow("pop3s:// to 110")
        << QStringLiteral("pop3s://pop.example.com:110")
        << QStringLiteral("pop3s://pop.example.com:110") << false << N::ServerNotTls << fiveMinutes
        << "why\r\nPort 110 wants pop3://pop.example.com, which sends the password in plain text"
            + pop3sPort;
    // An unusual port has to be repeated in the suggestion, and an IPv6 address keeps its brackets
    // so that the text can be typed as it stands.
    QTest::newRow("pop3s:// to another port")
        << QStringLiteral("pop3s://[::1]:1110") << QStringLiteral("pop3s://[::1]:1110") << false
        << N::ServerNotTls << fiveMinutes
        << "why\r\nThat port may want pop3://[::1]:1110, which sends the password in plain text"
            + pop3sPort;
    QTest::newRow("pop3s:// to 995 in plain text")
        << QStringLiteral("pop3s://pop.example.com")
        << QStringLiteral("pop3s://pop.example.com:995") << false << N::ServerNotTls << fiveMinutes
        << QStringLiteral("why\r\nThat port may want pop3://pop.example.com:995, which sends the "
                          "password in plain text.");
    QTest::newRow("pop3:// to 995, no greeting")
        << QStringLiteral("pop3://pop.example.com:995")
        << QStringLiteral("pop3://pop.example.com:995") << false << N::TimedOut
        << implicitTlsPortGreetingTimeoutMs
        << QStringLiteral("why\r\nPort 995 begins with TLS, and its server waits in silence for "
                          "the client to begin: write pop3s://pop.example.com.");
    // A greeting in plain text proves that the port does not wait for TLS, so the later timeout
    // gets no such advice.
    QTest::newRow("pop3:// to 995, greeted, then silent")
        << QStringLiteral("pop3://pop.example.com:995")
        << QStringLiteral("pop3://pop.example.com:995") << true << N::TimedOut
        << implicitTlsPortGreetingTimeoutMs << QStringLiteral("why");
    QTest::newRow("pop3s:// to 995, no greeting")
        << QStringLiteral("pop3s://pop.example.com")
        << QStringLiteral("pop3s://pop.example.com:995") << false << N::TimedOut << fiveMinutes
        << QStringLiteral("why");
    QTest::newRow("pop3:// to 110, no greeting")
        << QStringLiteral("pop3://pop.example.com") << QStringLiteral("pop3://pop.example.com:110")
        << false << N::TimedOut << fiveMinutes << QStringLiteral("why");
}

void SecurePop3Test::usualMistake_boxNamesTheFormThatFits()
{
    QFETCH(QString, server);
    QFETCH(QString, named);
    QFETCH(bool, greeted);
    QFETCH(qint16, number);
    QFETCH(int, greetingWaitMs);
    QFETCH(QString, box);
    Harness h;
    h.getMail(server);
    // Read before anything is received, so this is the time allowed for the greeting, not for a
    // later reply.
    QCOMPARE(h.connection.waitingMs, greetingWaitMs);
    if (greeted)
        h.connection.serverSends("+OK ready\r\n");
    h.connection.raiseError(number, QStringLiteral("why"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    // An exact comparison, unlike the one for errors in general: rows that expect just "why"
    // thereby prove that no advice was added.
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #%1\r\nGet Mail: %2: ").arg(number).arg(named) + box);
}

void SecurePop3Test::credentials_wipedWheneverTheSessionEnds_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<qint16>("error"); // raised after the replies; 0 for none
    // The session runs to its regular end without a RETR: CAPA is refused, STAT reports no
    // messages, and the last reply answers QUIT. The zero is cast because the column holds qint16
    // and a plain 0 would be an int.
    QTest::newRow("empty mailbox") << QByteArrayList { "+OK ready\r\n", "+OK\r\n", "+OK in\r\n",
        "-ERR no CAPA\r\n", "+OK 0 0\r\n", "+OK bye\r\n" }
                                   << qint16(0);
    QTest::newRow("user refused") << QByteArrayList { "+OK ready\r\n", "-ERR who?\r\n" }
                                  << qint16(0);
    QTest::newRow("password refused")
        << QByteArrayList { "+OK ready\r\n", "+OK\r\n", "-ERR [AUTH] no\r\n" } << qint16(0);
    // The connection is lost with USER sent and PASS not yet, so the password is still waiting to
    // be used when the session ends.
    QTest::newRow("hang-up after USER")
        << QByteArrayList { "+OK ready\r\n" } << SocketErrorNumber::ClosedByServer;
    QTest::newRow("certificate refused")
        << QByteArrayList {} << SocketErrorNumber::CertificateRefused;
    QTest::newRow("reset") << QByteArrayList {} << SocketErrorNumber::ConnectionReset;
}

void SecurePop3Test::credentials_wipedWheneverTheSessionEnds()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(qint16, error);
    Harness h;
    h.getMail(QStringLiteral("pop3s://pop.example.com"));
    // Makes the last check meaningful: the credentials were there, so finding none at the end
    // means they were removed.
    QVERIFY(h.session.holdsCredentials());
    for (const QByteArray &reply : replies)
        h.connection.serverSends(reply);
    if (error != 0)
        h.connection.raiseError(error, QStringLiteral("why"));
    QVERIFY(!h.session.isActive());
    QVERIFY(!h.session.holdsCredentials());
}

// No widgets are needed because the boxes are only recorded, but the core application's event loop
// is: the wait for the sync depends on it.
QTEST_GUILESS_MAIN(SecurePop3Test)
#include "tst_securepop3.moc"
