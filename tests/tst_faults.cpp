// Faults, hostile servers and bad input, through the real window and the real socket against
// scripted loopback servers. Each case also records a row of the reliability table.
#include "net/Connection.h"
#include "pop3/MessageStore.h"
#include "support/PipeFeeder.h"
#include "support/Reliability.h"
#include "support/ScriptedServers.h"
#include "support/TestWindow.h"
#include "window/InboxFolder.h"
#include "window/StatusBox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

QByteArrayList sampleMailbox(int count, qsizetype bodySize = 300)
{
    QByteArrayList messages;
    for (int i = 1; i <= count; ++i) {
        QByteArray message = "From: sender" + QByteArray::number(i)
            + "@example.com\r\nSubject: message " + QByteArray::number(i)
            + "\r\n\r\n.starts with a dot\r\n.\r\n";
        while (message.size() < bodySize)
            message += "Line of message " + QByteArray::number(i) + "\r\n";
        messages.push_back(message);
    }
    return messages;
}

// What the inbox should hold for a mailbox: each message once, with the extra CR LF.
QByteArrayList storedForm(QByteArrayList messages)
{
    for (QByteArray &message : messages)
        message += "\r\n";
    std::sort(messages.begin(), messages.end());
    return messages;
}

QByteArrayList sorted(QByteArrayList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// Messages of the mailbox that are neither stored in the inbox nor still on the server.
int lostMessages(
    const QByteArrayList &mailbox, const QByteArrayList &stored, const QByteArrayList &onServer)
{
    return int(std::count_if(mailbox.begin(), mailbox.end(), [&](const QByteArray &message) {
        return !stored.contains(message + "\r\n") && !onServer.contains(message);
    }));
}

using Snapshot = QList<QPair<QString, QByteArray>>;

Snapshot snapshot(const TestWindow &window)
{
    Snapshot files;
    const QStringList names = window.storedNames();
    const QByteArrayList contents = window.storedMessages();
    for (qsizetype i = 0; i < names.size(); ++i)
        files.push_back({ names[i], contents[i] });
    return files;
}

// Files of an earlier snapshot that are gone or hold other bytes now.
int overwrittenFiles(const Snapshot &before, const TestWindow &window)
{
    const Snapshot after = snapshot(window);
    return int(std::count_if(
        before.begin(), before.end(), [&](const auto &file) { return !after.contains(file); }));
}

struct Outbox {
    void put(const char *name, const QByteArray &bytes)
    {
        QFile file(folder.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        files.push_back({ QLatin1String(name), bytes });
    }
    // Outbox files that are gone or changed: sending must never touch them.
    int lostFiles() const
    {
        return int(std::count_if(files.begin(), files.end(), [&](const auto &file) {
            QFile f(folder.filePath(file.first));
            return !f.open(QIODevice::ReadOnly) || f.readAll() != file.second;
        }));
    }
    QByteArray log() const
    {
        QFile file(folder.filePath(QStringLiteral("smtp.log")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QTemporaryDir folder;
    QList<QPair<QString, QByteArray>> files;
};

// A one-message POP3 mailbox whose reply to RETR goes on the wire exactly as given, for
// replies that the scripted server would not send as they are. The message goes only on
// QUIT (RFC 1939, section 6).
class ExactRetrServer : public QObject {
public:
    explicit ExactRetrServer(QByteArray retrReply)
        : m_retrReply(std::move(retrReply))
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                connect(
                    client, &QTcpSocket::readyRead, this, [this, client] { onReadyRead(client); });
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                client->write("+OK exact POP3 ready\r\n");
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }

    QByteArray raw; // every byte received
    bool marked = false;
    bool deleted = false;

private:
    void onReadyRead(QTcpSocket *client)
    {
        const QByteArray bytes = client->readAll();
        raw += bytes;
        m_lines += bytes;
        for (qsizetype end = m_lines.indexOf("\r\n"); end >= 0; end = m_lines.indexOf("\r\n")) {
            const QByteArray verb = m_lines.left(4);
            m_lines.remove(0, end + 2);
            if (verb == "STAT")
                client->write("+OK 1 " + QByteArray::number(m_retrReply.size()) + "\r\n");
            else if (verb == "RETR")
                client->write(m_retrReply);
            else if (verb == "DELE")
                marked = true;
            if (verb == "QUIT") {
                deleted = marked;
                client->write("+OK bye\r\n");
                client->disconnectFromHost();
                return;
            }
            if (verb != "RETR" && verb != "STAT")
                client->write("+OK\r\n");
        }
    }

    QTcpServer m_server;
    QByteArray m_retrReply;
    QByteArray m_lines;
};

QByteArray identityOf(const QString &path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QByteArray("<missing>");
    return QByteArray::number(quint64(info.st_dev)) + ':'
        + QByteArray::number(quint64(info.st_ino));
}

const QByteArray outboxFile1
    = "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\n\r\nfirst\r\n.\r\n";
const QByteArray outboxFile2 = "From: cy@example.com\r\nTo: dee@example.org\r\n\r\n..second\r\n";
const QByteArray outboxFile3 = "From: eve@example.com\r\nTo: fay@example.org\r\n\r\nthird";

} // namespace

class FaultsTest : public QObject {
    Q_OBJECT
private slots:
    void dropBeforeQuit_data();
    void dropBeforeQuit();
    void pop3Delivery_data();
    void pop3Delivery();
    void fullDisk_noDeleNoTemporaryFile();
    void inboxRemoved_noDeleNoTemporaryFile();
    void endlessPop3Line_boundedMemory();
    void controlBytesInReplies();
    void hugeStatCount();
    void greetingNeverComes_timesOut();
    void bareLfBeforeDot_messageStoredWhole();
    void renumberedMailbox_eachMessageStoredOnce();
    void restartAfterAKill_matchedFilesSyncedBeforeQuit();
    void storedFileVanishesBeforeTheSync_noQuit();

    void smtpDelivery_data();
    void smtpDelivery();
    void smtp421AndDisconnectMidBatch();
    void smtpRefusals_data();
    void smtpRefusals();
    void bareLineEnds_cannotSmuggleAMessage();
    void headerLineBreaks_fileIsNotSent();
    void thousandsOfContinuationLines();

    void pipeInTheOutbox_isPassedOverWithoutWaiting();
    void symbolicLinks_areReplacedOrRefusedNeverFollowed();
};

void FaultsTest::dropBeforeQuit_data()
{
    QTest::addColumn<int>("dropDuringRetrOf");
    QTest::addColumn<int>("dropAfterDeles");
    QTest::addColumn<int>("storedBeforeTheDrop");
    QTest::newRow("dropped during RETR 4 of 4") << 4 << 0 << 0;
    QTest::newRow("dropped during RETR 2 of 4") << 2 << 0 << 2;
    QTest::newRow("dropped after 2 DELE, before QUIT") << 0 << 2 << 2;
}

void FaultsTest::dropBeforeQuit()
{
    QFETCH(int, dropDuringRetrOf);
    QFETCH(int, dropAfterDeles);
    QFETCH(int, storedBeforeTheDrop);
    const QByteArrayList mailbox = sampleMailbox(4, 2000);
    ScriptedPop3Server server(mailbox);
    server.dropDuringRetrOf = dropDuringRetrOf;
    server.dropAfterBytes = 700;
    server.dropAfterDeles = dropAfterDeles;
    TestWindow window(server.port(), 0);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    const qint64 msToError = window.clickGetMailUntilBox();
    QVERIFY(msToError >= 0);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY(window.boxes.boxes[0].text.startsWith(QLatin1String("Winsock Error: #10101\r\n")));
    QVERIFY(!window.form->pop3().isActive());
    // The messages before the drop are stored whole, nothing of the one cut off is, and
    // without QUIT the server removed nothing.
    QCOMPARE(window.storedNames().size(), storedBeforeTheDrop);
    QVERIFY(window.strayFiles().isEmpty());
    QCOMPARE(server.mailbox.size(), 4);
    QCOMPARE(server.sessionsCommitted, 0);
    const int lost = lostMessages(mailbox, window.storedMessages(), server.mailbox);
    QCOMPARE(lost, 0);
    const Snapshot before = snapshot(window);

    server.dropDuringRetrOf = 0;
    server.dropAfterDeles = 0;
    QVERIFY(window.getMailCleanly());
    // Same bytes again under the same numbers: stored once, and no earlier file changed.
    QCOMPARE(sorted(window.storedMessages()), storedForm(mailbox));
    // The session may end with QUIT still on its way: the reply to the last DELE can arrive
    // during the sync before QUIT and then closes the connection as soon as QUIT is out.
    QTRY_VERIFY(server.mailbox.isEmpty());
    const int overwritten = overwrittenFiles(before, window);
    QCOMPARE(overwritten, 0);
    recordReliability({ QStringLiteral("POP3: connection %1, then Get Mail again")
                            .arg(QString::fromLatin1(QTest::currentDataTag())),
        QStringLiteral("\"Winsock Error: #10101\" box; the server keeps every message; the "
                       "second Get Mail stores each one once"),
        lost, overwritten, 0, msToError });
}

void FaultsTest::pop3Delivery_data()
{
    QTest::addColumn<int>("delivery");
    QTest::newRow("every reply split at every byte") << int(ScriptedServer::Delivery::EveryByte);
    QTest::newRow("all replies in one segment") << int(ScriptedServer::Delivery::AllAtOnce);
}

void FaultsTest::pop3Delivery()
{
    QFETCH(int, delivery);
    const QByteArrayList mailbox = sampleMailbox(3);
    ScriptedPop3Server whole(mailbox);
    ScriptedPop3Server other(mailbox);
    other.delivery = ScriptedServer::Delivery(delivery);
    QByteArrayList stored[2];
    QByteArray commands[2];
    int index = 0;
    for (ScriptedPop3Server *server : { &whole, &other }) {
        TestWindow window(server->port(), 0);
        window.logIn(QStringLiteral("u"), QStringLiteral("p"));
        QVERIFY(window.getMailCleanly());
        stored[index] = window.storedMessages();
        QTRY_VERIFY(server->raw.endsWith("QUIT\r\n"));
        commands[index] = server->raw;
        ++index;
    }
    QCOMPARE(stored[1], stored[0]);
    QCOMPARE(sorted(stored[0]), storedForm(mailbox));
    QCOMPARE(commands[1], commands[0]);
    recordReliability(
        { QStringLiteral("POP3: %1").arg(QString::fromLatin1(QTest::currentDataTag())),
            QStringLiteral("the same commands and files as with whole replies"),
            lostMessages(mailbox, stored[1], other.mailbox), -1, 0, -1 });
}

void FaultsTest::fullDisk_noDeleNoTemporaryFile()
{
    QTemporaryDir mountPoint;
    if (::mount("tandemlark-test", QFile::encodeName(mountPoint.path()).constData(), "tmpfs", 0,
            "size=256k")
        != 0)
        QSKIP("mounting a small tmpfs needs root (CAP_SYS_ADMIN); the full-disk case is not run");
    const auto unmount = qScopeGuard(
        [&] { ::umount2(QFile::encodeName(mountPoint.path()).constData(), MNT_DETACH); });
    const QByteArrayList mailbox = sampleMailbox(2, 400 * 1024);
    ScriptedPop3Server server(mailbox);
    TestWindow window(server.port(), 0, mountPoint.path());
    QVERIFY(QFile::exists(window.form->inbox().InboxPath(QStringLiteral("about.eml"))));
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    const qint64 msToError = window.clickGetMailUntilBox();
    QVERIFY(msToError >= 0);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY2(window.boxes.boxes[0].text.contains(QLatin1String("space"), Qt::CaseInsensitive),
        qPrintable(window.boxes.boxes[0].text));
    QTest::qWait(100);
    QVERIFY(!server.raw.contains("DELE"));
    QVERIFY(window.storedNames().isEmpty());
    QVERIFY(window.strayFiles().isEmpty());
    QCOMPARE(server.mailbox.size(), 2);
    recordReliability({ QStringLiteral(
                            "POP3: disk full while storing (256 KB tmpfs, 400 KB message)"),
        QStringLiteral(
            "critical box \"No space left on device\"; no DELE; no file or temporary file left"),
        lostMessages(mailbox, window.storedMessages(), server.mailbox), 0, 0, msToError });
}

void FaultsTest::inboxRemoved_noDeleNoTemporaryFile()
{
    const QByteArrayList mailbox = sampleMailbox(2);
    ScriptedPop3Server server(mailbox);
    TestWindow window(server.port(), 0);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(QDir(window.form->inbox().InboxPath()).removeRecursively());
    const qint64 msToError = window.clickGetMailUntilBox();
    QVERIFY(msToError >= 0);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    // The box names the folder it could not write, so the user knows where to look.
    QVERIFY2(window.boxes.boxes[0].text.contains(window.form->inbox().InboxPath()),
        qPrintable(window.boxes.boxes[0].text));
    QTest::qWait(100);
    QVERIFY(!server.raw.contains("DELE"));
    QVERIFY(!QFileInfo::exists(window.form->inbox().InboxPath()));
    QCOMPARE(server.mailbox.size(), 2);
    recordReliability({ QStringLiteral("POP3: inbox folder removed during the session"),
        QStringLiteral("critical box naming the inbox: \"No such file or directory\"; no DELE"),
        lostMessages(mailbox, window.storedMessages(), server.mailbox), 0, 0, msToError });
}

void FaultsTest::endlessPop3Line_boundedMemory()
{
    ScriptedPop3Server server(sampleMailbox(1));
    server.greeting = "+OK " + QByteArray(8 * 1024 * 1024, 'z');
    TestWindow window(server.port(), 0);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    resetPeakMemory();
    const double before = peakMemoryMiB();
    const qint64 msToError = window.clickGetMailUntilBox();
    QVERIFY(msToError >= 0);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QTest::qWait(200);
    const double growth = peakMemoryMiB() - before;
    QCOMPARE(window.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
    QVERIFY2(growth < 24, qPrintable(QStringLiteral("%1 MiB").arg(growth)));
    QVERIFY(!server.raw.contains("USER"));

    // The next click starts cleanly.
    server.greeting = "+OK fine now\r\n";
    QVERIFY(window.getMailCleanly());
    QCOMPARE(window.storedNames().size(), 1);
    recordReliability({ QStringLiteral("POP3: an 8 MB greeting line without CR LF"),
        QStringLiteral("\"POP3 Error\" box after 64 KB; connection closed; next click works"), -1,
        -1, growth, msToError });
}

void FaultsTest::controlBytesInReplies()
{
    ScriptedPop3Server server(sampleMailbox(1));
    static const char greeting[] = "+OK \0\x01\x1b[2J\x7f\xff ready\r\n";
    server.greeting = QByteArray(greeting, sizeof(greeting) - 1);
    TestWindow window(server.port(), 0);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(window.getMailCleanly());
    QCOMPARE(window.storedNames().size(), 1);
    recordReliability({ QStringLiteral("POP3: NUL and control bytes in the greeting"),
        QStringLiteral("shown as received; the session goes on"), -1, -1, 0, -1 });
}

void FaultsTest::hugeStatCount()
{
    ScriptedPop3Server server(sampleMailbox(1));
    server.statReply = "+OK 4294967296 1\r\n";
    TestWindow window(server.port(), 0);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    const qint64 msToError = window.clickGetMailUntilBox();
    QVERIFY(msToError >= 0);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(window.form->pop3().popState(), qint32(3));
    QVERIFY(!server.raw.contains("RETR"));

    server.statReply.clear();
    QVERIFY(window.getMailCleanly());
    QCOMPARE(window.storedNames().size(), 1);
    recordReliability({ QStringLiteral("POP3: STAT count 4294967296"),
        QStringLiteral("critical box; no RETR; next click works"), -1, -1, 0, msToError });
}

void FaultsTest::greetingNeverComes_timesOut()
{
    ScriptedPop3Server server(sampleMailbox(1));
    server.silent = true;
    TestWindow window(server.port(), 0);
    window.form->pop3().setReplyTimeout(300);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    const qint64 msToError = window.clickGetMailUntilBox();
    QVERIFY(msToError >= 0);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QVERIFY(window.boxes.boxes[0].text.startsWith(QLatin1String("Winsock Error: #10060\r\n")));
    QVERIFY(window.boxes.boxes[0].text.contains(QLatin1String("timed out")));
    QVERIFY(!window.form->pop3().isActive());
    // A stopped session waits for nothing: no second box comes.
    QTest::qWait(600);
    QCOMPARE(window.boxes.boxes.size(), 1);

    server.silent = false;
    window.clickGetMail();
    QVERIFY(window.waitForPop3());
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.storedNames().size(), 1);
    recordReliability(
        { QStringLiteral("POP3: a greeting that never comes (timeout shortened to 0.3 s)"),
            QStringLiteral("\"Winsock Error: #10060\" timed out; next click works"), -1, -1, 0,
            msToError });
}

void FaultsTest::bareLfBeforeDot_messageStoredWhole()
{
    // One line holds a bare LF before a ".": only CR LF "." CR LF ends the reply, so the
    // server sends the line as it is (RFC 1939, section 3).
    const QByteArray message = "From: ann@example.com\r\nSubject: bare LF\r\n\r\n"
                               "abc\n.\r\nthe rest of the message\r\n";
    ExactRetrServer server("+OK\r\n" + message + ".\r\n");
    TestWindow window(server.port(), 0);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(window.getMailCleanly());
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QCOMPARE(window.storedMessages(), QByteArrayList({ message + "\r\n" }));
    QVERIFY(server.deleted);
    const int lost = window.storedMessages().contains(message + "\r\n") || !server.deleted ? 0 : 1;
    QCOMPARE(lost, 0);
    recordReliability({ QStringLiteral("POP3: a bare LF before \".\" inside a message line"),
        QStringLiteral("the whole message is stored byte for byte before DELE and QUIT"), lost, -1,
        0, -1 });
}

void FaultsTest::renumberedMailbox_eachMessageStoredOnce()
{
    const QByteArrayList mailbox = sampleMailbox(4);
    ScriptedPop3Server server(mailbox);
    server.dropAfterDeles = 2;
    TestWindow window(server.port(), 0);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(window.clickGetMailUntilBox() >= 0);
    QCOMPARE(window.storedNames(), QStringList({ "3.eml", "4.eml" }));
    QCOMPARE(server.mailbox.size(), 4);
    const Snapshot before = snapshot(window);

    // Another client takes message 1, so messages 2 to 4 are 1 to 3 now.
    const QByteArrayList remaining = mailbox.mid(1);
    server.mailbox = remaining;
    server.dropAfterDeles = 0;
    QVERIFY(window.getMailCleanly());
    QTRY_VERIFY(server.mailbox.isEmpty());
    QCOMPARE(sorted(window.storedMessages()), storedForm(remaining));
    const int overwritten = overwrittenFiles(before, window);
    QCOMPARE(overwritten, 0);
    const int lost = lostMessages(remaining, window.storedMessages(), server.mailbox);
    QCOMPARE(lost, 0);
    recordReliability(
        { QStringLiteral("POP3: mailbox renumbered by another client after a session broke off"),
            QStringLiteral("each message stored once, under the name it was first stored as"), lost,
            overwritten, 0, -1 });
}

void FaultsTest::restartAfterAKill_matchedFilesSyncedBeforeQuit()
{
    const QByteArrayList mailbox = sampleMailbox(3, 2000);
    ScriptedPop3Server server(mailbox);
    server.dropDuringRetrOf = 1;
    server.dropAfterBytes = 700;
    auto killed = std::make_unique<TestWindow>(server.port(), 0);
    killed->logIn(QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(killed->clickGetMailUntilBox() >= 0);
    QCOMPARE(killed->storedNames(), QStringList({ "2.eml", "3.eml" }));
    // The run dies before QUIT: nothing it stored has been synced.
    const Snapshot before = snapshot(*killed);
    const QString applicationFolder = killed->ownFolder.path();
    killed->form.reset();

    server.dropDuringRetrOf = 0;
    TestWindow restarted(server.port(), 0, applicationFolder);
    QSet<QByteArray> synced;
    restarted.form->pop3().store().setFileSync([&](int descriptor) {
        struct stat info { };
        if (::fstat(descriptor, &info) == 0)
            synced.insert(QByteArray::number(quint64(info.st_dev)) + ':'
                + QByteArray::number(quint64(info.st_ino)));
        return ::fsync(descriptor) == 0 ? 0 : errno;
    });
    restarted.logIn(QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(restarted.getMailCleanly());
    QTRY_COMPARE(server.sessionsCommitted, 1);
    QCOMPARE(sorted(restarted.storedMessages()), storedForm(mailbox));
    // Every file the server's messages are now only in, and the folder that names them,
    // was synced before QUIT: a power cut right after it loses nothing.
    const QDir inbox(restarted.form->inbox().InboxPath());
    int unsynced = 0;
    for (const QString &name : restarted.storedNames())
        unsynced += synced.contains(identityOf(inbox.filePath(name))) ? 0 : 1;
    QCOMPARE(unsynced, 0);
    QVERIFY(synced.contains(identityOf(inbox.path())));
    recordReliability({ QStringLiteral("POP3: power cut after a restart (a run killed before QUIT "
                                       "left unsynced files; Get Mail again finds them)"),
        QStringLiteral("the files found already stored are synced, file and folder, before "
                       "QUIT like new ones"),
        unsynced, overwrittenFiles(before, restarted), 0, -1 });
}

void FaultsTest::storedFileVanishesBeforeTheSync_noQuit()
{
    const QByteArrayList mailbox = sampleMailbox(2);
    ScriptedPop3Server server(mailbox);
    TestWindow window(server.port(), 0);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    // Once message 2 is stored, its file goes before message 1 arrives, so the sync before
    // QUIT cannot find it. Connected after the session, this runs after its handler.
    const QString stored = window.form->inbox().InboxPath(QStringLiteral("2.eml"));
    bool removed = false;
    auto *socket = window.form->findChild<Connection *>(QStringLiteral("POPsock"));
    QVERIFY(socket);
    connect(socket, &Connection::DataArrival, window.form.get(), [&] {
        if (!removed && QFile::exists(stored))
            removed = QFile::remove(stored);
    });
    const qint64 msToError = window.clickGetMailUntilBox();
    QVERIFY(msToError >= 0);
    QVERIFY(removed);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY2(window.boxes.boxes[0].text.startsWith(
                 QLatin1String("The downloaded mail could not be saved to disk safely, so it "
                               "was left on the server: ")),
        qPrintable(window.boxes.boxes[0].text));
    QVERIFY(!window.form->pop3().isActive());
    QTest::qWait(200);
    QVERIFY(server.raw.contains("DELE 1\r\n"));
    QVERIFY(!server.raw.contains("QUIT"));
    QCOMPARE(server.sessionsCommitted, 0);
    QCOMPARE(server.mailbox.size(), 2);
    const int lost = lostMessages(mailbox, window.storedMessages(), server.mailbox);
    QCOMPARE(lost, 0);

    // The next Get Mail stores message 2 again and ends with QUIT.
    removed = true;
    QVERIFY(window.getMailCleanly());
    QCOMPARE(sorted(window.storedMessages()), storedForm(mailbox));
    QTRY_VERIFY(server.mailbox.isEmpty());
    recordReliability({ QStringLiteral("POP3: a stored file removed before the sync before QUIT"),
        QStringLiteral("critical box \"could not be saved to disk safely\"; no QUIT, so the "
                       "server keeps every message; next Get Mail stores them"),
        lost, -1, 0, msToError });
}

void FaultsTest::smtpDelivery_data()
{
    QTest::addColumn<int>("delivery");
    QTest::newRow("every reply split at every byte") << int(ScriptedServer::Delivery::EveryByte);
}

void FaultsTest::smtpDelivery()
{
    QFETCH(int, delivery);
    QByteArray logs[2];
    QByteArray raws[2];
    int index = 0;
    for (const auto mode :
        { ScriptedServer::Delivery::Whole, ScriptedServer::Delivery(delivery) }) {
        ScriptedSmtpServer server;
        server.delivery = mode;
        Outbox outbox;
        outbox.put("1.eml", outboxFile1);
        outbox.put("2.eml", outboxFile2);
        TestWindow window(0, server.port());
        QVERIFY(window.chooseOutbox(outbox.folder.path()));
        QVERIFY(window.sendMailCleanly());
        QCOMPARE(server.messages, QByteArrayList({ outboxFile1 + "\r\n", outboxFile2 + "\r\n" }));
        QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
        logs[index] = outbox.log();
        raws[index] = server.raw;
        ++index;
    }
    QCOMPARE(logs[1], logs[0]);
    QCOMPARE(raws[1], raws[0]);
    recordReliability(
        { QStringLiteral("SMTP: %1").arg(QString::fromLatin1(QTest::currentDataTag())),
            QStringLiteral("the same commands, messages and log as with whole replies"), -1, -1, 0,
            -1 });
}

void FaultsTest::smtp421AndDisconnectMidBatch()
{
    ScriptedSmtpServer server;
    server.hangUpWith421After = 1;
    Outbox outbox;
    outbox.put("1.eml", outboxFile1);
    outbox.put("2.eml", outboxFile2);
    outbox.put("3.eml", outboxFile3);
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    const qint64 msToError = window.clickSendMailUntilBox();
    QVERIFY(msToError >= 0);
    QVERIFY(window.waitForSmtp());
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(server.messages.size(), 1);
    QVERIFY(outbox.log().contains("421 shutting down\r\n"));

    server.hangUpWith421After = -1;
    QVERIFY(window.sendMailCleanly());
    QCOMPARE(server.messages.size(), 4);
    recordReliability(
        { QStringLiteral("SMTP: \"421\" and a disconnect after the 2nd of 3 messages"),
            QStringLiteral("critical box; the log shows the 421; next Send Mail sends all"),
            outbox.lostFiles(), -1, 0, msToError });
}

void FaultsTest::smtpRefusals_data()
{
    QTest::addColumn<QByteArray>("mail");
    QTest::addColumn<QByteArray>("rcpt");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("commandsAfterHelo");
    QTest::newRow("MAIL refused") << QByteArray("550 sender refused\r\n") << QByteArray()
                                  << QByteArray()
                                  << QByteArray("MAIL FROM:<ann@example.com>\r\nQUIT\r\n");
    QTest::newRow("RCPT refused")
        << QByteArray() << QByteArray("550 no such user\r\n") << QByteArray()
        << QByteArray("MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\nRSET\r\n"
                      "MAIL FROM:<cy@example.com>\r\nRCPT "
                      "TO:<dee@example.org>\r\nDATA\r\nRSET\r\nQUIT\r\n");
    QTest::newRow("DATA refused")
        << QByteArray() << QByteArray() << QByteArray("452 no room\r\n")
        << QByteArray("MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\nRSET\r\n"
                      "MAIL FROM:<cy@example.com>\r\nRCPT "
                      "TO:<dee@example.org>\r\nDATA\r\nRSET\r\nQUIT\r\n");
}

void FaultsTest::smtpRefusals()
{
    QFETCH(QByteArray, mail);
    QFETCH(QByteArray, rcpt);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, commandsAfterHelo);
    ScriptedSmtpServer server;
    server.refuseMail = mail;
    server.refuseRcpt = rcpt;
    server.refuseData = data;
    Outbox outbox;
    outbox.put("1.eml", outboxFile1);
    outbox.put("2.eml", outboxFile2);
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    QVERIFY(window.sendMailCleanly());
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QCOMPARE(server.raw, "HELO 127.0.0.1\r\n" + commandsAfterHelo);
    QVERIFY(server.messages.isEmpty());
    recordReliability(
        { QStringLiteral("SMTP: %1").arg(QString::fromLatin1(QTest::currentDataTag())),
            QStringLiteral("nothing sent for the refused message; the session ends with QUIT"),
            outbox.lostFiles(), -1, 0, -1 });
}

void FaultsTest::bareLineEnds_cannotSmuggleAMessage()
{
    ScriptedSmtpServer server;
    Outbox outbox;
    outbox.put("smuggle.eml",
        "From: ann@example.com\r\nTo: bob@example.org\r\n\r\nhello\n.\r\n"
        "MAIL FROM:<evil@example.net>\r\nRCPT TO:<victim@example.org>\r\nDATA\r\n"
        "smuggled\r\n\r.\rend\n");
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QCOMPARE(server.messages.size(), 1);
    QCOMPARE(server.envelopes, QByteArrayList({ "<ann@example.com> -> <bob@example.org>" }));
    // On the wire: no bare CR or LF, and one end of data.
    QCOMPARE(server.raw.count('\n'), server.raw.count("\r\n"));
    QCOMPARE(server.raw.count('\r'), server.raw.count("\r\n"));
    QCOMPARE(server.raw.count("\r\n.\r\n"), 1);
    recordReliability(
        { QStringLiteral("SMTP: bare LF and CR before \".\" in a message (smuggling attempt)"),
            QStringLiteral("sent as CR LF and dot-stuffed: one message, no second envelope"), -1,
            -1, 0, -1 });
}

void FaultsTest::headerLineBreaks_fileIsNotSent()
{
    ScriptedSmtpServer server;
    Outbox outbox;
    outbox.put("1.eml",
        "From: ann@example.com\rRCPT TO:<evil@example.net>\r\nTo: bob@example.org\r\n\r\nx\r\n");
    outbox.put("2.eml",
        "From: ann@example.com\r\nTo: bob@example.org\nRCPT TO:<evil@example.net>\r\n\r\nx\r\n");
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QCOMPARE(server.raw, QByteArray("HELO 127.0.0.1\r\nQUIT\r\n"));
    recordReliability({ QStringLiteral("SMTP: CR or LF inside a From or To value"),
        QStringLiteral("the file is not sendable and is passed over"), -1, -1, 0, -1 });
}

void FaultsTest::thousandsOfContinuationLines()
{
    ScriptedSmtpServer server;
    server.greetingContinuations = 5000;
    Outbox outbox;
    outbox.put("1.eml", outboxFile1);
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    resetPeakMemory();
    const double before = peakMemoryMiB();
    const qint64 msToError = window.clickSendMailUntilBox();
    QVERIFY(msToError >= 0);
    QCOMPARE(window.boxes.boxes.size(), 1);
    const double growth = peakMemoryMiB() - before;
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY(window.boxes.boxes[0].text.contains(QLatin1String("1000 lines")));
    QVERIFY(!window.form->smtp().isActive());
    QTest::qWait(100);
    QVERIFY(!server.raw.contains("HELO"));

    server.greetingContinuations = 3;
    QVERIFY(window.sendMailCleanly());
    QCOMPARE(server.messages.size(), 1);
    recordReliability({ QStringLiteral("SMTP: a greeting of 5000 continuation lines"),
        QStringLiteral("critical box after 1000 lines; connection closed; next click works"), -1,
        -1, growth, msToError });
}

void FaultsTest::pipeInTheOutbox_isPassedOverWithoutWaiting()
{
    ScriptedSmtpServer server;
    Outbox outbox;
    outbox.put("1.eml", outboxFile1);
    outbox.put("3.eml", outboxFile3);
    const QString second = outbox.folder.filePath(QStringLiteral("2.eml"));
    {
        QFile file(second);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(outboxFile2);
    }
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    QCOMPARE(window.form->outboxListing().count(), 3);

    // After the listing was read, 2.eml becomes a named pipe. Whoever opens it to read is
    // fed a message, so a window that would wait on the pipe shows it sent, instead of
    // hanging the test.
    const QByteArray pipe = QFile::encodeName(second);
    QCOMPARE(::unlink(pipe.constData()), 0);
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    const PipeFeeder feeder(
        pipe, "From: pipe@example.net\r\nTo: victim@example.org\r\n\r\nfrom the pipe\r\n");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(window.sendMailCleanly());
    const qint64 sendMs = clock.elapsed();
    QCOMPARE(server.messages, QByteArrayList({ outboxFile1 + "\r\n", outboxFile3 + "\r\n" }));
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QVERIFY2(sendMs < 5000, QByteArray::number(sendMs));
    recordReliability({ QStringLiteral("Outbox: a listed file replaced by a named pipe"),
        QStringLiteral("passed over at once like an unreadable file; the other files are sent"),
        outbox.lostFiles(), -1, 0, -1 });
}

void FaultsTest::symbolicLinks_areReplacedOrRefusedNeverFollowed()
{
    // Links named about.eml in the inbox and smtp.log in the outbox, pointing at files of
    // the user's elsewhere: neither target may be written.
    QTemporaryDir elsewhere;
    const QByteArray aboutTargetBytes = "the user's own notes\r\n";
    const QByteArray logTargetBytes = "the user's own log\r\n";
    const auto put = [&](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    const auto read = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    };
    const QString aboutTarget = elsewhere.filePath(QStringLiteral("notes.txt"));
    const QString logTarget = elsewhere.filePath(QStringLiteral("own.log"));
    put(aboutTarget, aboutTargetBytes);
    put(logTarget, logTargetBytes);
    QTemporaryDir application;
    QVERIFY(QDir(application.path()).mkdir(QStringLiteral("Inbox")));
    QVERIFY(QFile::link(aboutTarget, application.filePath(QStringLiteral("Inbox/about.eml"))));
    Outbox outbox;
    outbox.put("1.eml", outboxFile1);
    const QString log = outbox.folder.filePath(QStringLiteral("smtp.log"));
    QVERIFY(QFile::link(logTarget, log));

    ScriptedSmtpServer server;
    TestWindow window(0, server.port(), application.path());
    const QString about = window.form->inbox().InboxPath(QStringLiteral("about.eml"));
    QVERIFY(!QFileInfo(about).isSymLink());
    QCOMPARE(read(about), welcomeMessage() + "\r\n");
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    const qint64 msToError = window.clickSendMailUntilBox();
    QVERIFY(msToError >= 0);
    QVERIFY(window.waitForSmtp());
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY2(
        window.boxes.boxes[0].text.startsWith(QLatin1String("The SMTP log could not be written: ")),
        qPrintable(window.boxes.boxes[0].text));
    QCOMPARE(server.messages, QByteArrayList({ outboxFile1 + "\r\n" }));
    QVERIFY(QFileInfo(log).isSymLink());
    const int overwritten
        = int(read(aboutTarget) != aboutTargetBytes) + int(read(logTarget) != logTargetBytes);
    QCOMPARE(overwritten, 0);
    recordReliability({ QStringLiteral("Files: symbolic links named about.eml and smtp.log"),
        QStringLiteral("about.eml replaced, not followed; the log link is refused with a "
                       "critical box; the mail still goes; no link target is written"),
        outbox.lostFiles(), overwritten, 0, msToError });
}

QTEST_MAIN(FaultsTest)
#include "tst_faults.moc"
