// SPDX-License-Identifier: GPL-3.0-or-later
// Faults, hostile servers and bad input, through the real window and the real socket against
// scripted loopback servers. Each case also records a row of the reliability table.
#include "files/InboxFolder.h"
#include "net/Connection.h"
#include "store/MessageStore.h"
#include "support/EventLoopProbe.h"
#include "support/PipeFeeder.h"
#include "support/Reliability.h"
#include "support/ScriptedServers.h"
#include "support/TestWindow.h"
#include "window/StartUp.h"
#include "window/StatusBox.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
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

// A file or folder as it is now: a later write, rename or link changes one of these.
QByteArray versionOf(const struct stat &info)
{
    return QByteArray::number(quint64(info.st_dev)) + ':' + QByteArray::number(quint64(info.st_ino))
        + ':' + QByteArray::number(qint64(info.st_size)) + ':'
        + QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.'
        + QByteArray::number(qint64(info.st_mtim.tv_nsec)) + ':'
        + QByteArray::number(qint64(info.st_ctim.tv_sec)) + '.'
        + QByteArray::number(qint64(info.st_ctim.tv_nsec));
}

QByteArray versionOf(const QString &path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QByteArray("<missing>");
    return versionOf(info);
}

// Runs the event loop until done() or the time is up, turning it as fast as events come:
// QTest's waits sleep 10 ms between turns, which would stretch every reply of a session.
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// A slow disk under the store's sync: every fsync is held a while before it runs. It records
// each file and folder it made durable, as it was when its fsync began. Called on the store's
// sync worker and read on the test's thread, hence the mutex.
class SlowDisk {
public:
    explicit SlowDisk(int holdMs)
        : m_holdMs(holdMs)
    {
    }

    int sync(int descriptor)
    {
        struct stat info { };
        if (::fstat(descriptor, &info) != 0)
            return errno;
        const bool isFolder = S_ISDIR(info.st_mode);
        {
            const std::lock_guard lock(m_mutex);
            ++(isFolder ? m_folderCalls : m_fileCalls);
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                ++m_callsOnTheWindowsThread;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m_holdMs.load()));
        if (::fsync(descriptor) != 0)
            return errno;
        const std::lock_guard lock(m_mutex);
        m_durable.insert(versionOf(info));
        if (!isFolder)
            m_filesDurable.insert(QByteArray::number(quint64(info.st_dev)) + ':'
                + QByteArray::number(quint64(info.st_ino)));
        return 0;
    }

    // From now on fsync runs at the disk's own speed.
    void speedUp() { m_holdMs = 0; }

    // The file or folder at path, as it is now, has been made durable.
    bool holds(const QString &path) const
    {
        const QByteArray version = versionOf(path);
        const std::lock_guard lock(m_mutex);
        return m_durable.contains(version);
    }
    int filesDurable() const
    {
        const std::lock_guard lock(m_mutex);
        return int(m_filesDurable.size());
    }
    int fileCalls() const
    {
        const std::lock_guard lock(m_mutex);
        return m_fileCalls;
    }
    int folderCalls() const
    {
        const std::lock_guard lock(m_mutex);
        return m_folderCalls;
    }
    // The calls made on the window's thread, which would have waited for the disk.
    int callsOnTheWindowsThread() const
    {
        const std::lock_guard lock(m_mutex);
        return m_callsOnTheWindowsThread;
    }

private:
    std::atomic<int> m_holdMs;
    mutable std::mutex m_mutex;
    QSet<QByteArray> m_durable; // versions whose fsync returned
    QSet<QByteArray> m_filesDurable; // files (device:inode) of which some fsync returned
    int m_fileCalls = 0;
    int m_folderCalls = 0;
    int m_callsOnTheWindowsThread = 0;
};

const QByteArray outboxFile1
    = "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\n\r\nfirst\r\n.\r\n";
const QByteArray outboxFile2 = "From: cy@example.com\r\nTo: dee@example.org\r\n\r\n..second\r\n";
const QByteArray outboxFile3 = "From: eve@example.com\r\nTo: fay@example.org\r\n\r\nthird";

QByteArray largeOutboxFile(qsizetype size)
{
    QByteArray message = "From: ann@example.com\r\nTo: bob@example.org\r\n\r\n";
    message.reserve(size + 100);
    while (message.size() < size)
        message += "A line of a large message, long enough to take a while on a slow line.\r\n";
    return message;
}

QObject *connectionOf(const TestWindow &window, const char *name)
{
    return window.form->findChild<QObject *>(QLatin1String(name));
}

// A wait may end up to 5 % early (Qt's coarse timers), and its start may come a little before
// the server has read the command.
qint64 earliestEnd(int waitMs)
{
    return waitMs * 95 / 100 - 50;
}

// A timer of the wait and a second more, started as the server takes in the command it will
// not answer, and started again by each line behind it (the QUIT that follows a DELE once the
// stored mail is on disk): a timeout that counts from the last command has shown its box
// before this fires, however slow the machine, since both timers run on the same event loop
// and the program's was started first (when it sent the command). Counts the boxes shown by
// then.
class LateMark {
public:
    LateMark(ScriptedServer &server, int waitMs, const RecordingBoxes &boxes)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(waitMs + 1000);
        QObject::connect(
            &m_timer, &QTimer::timeout, [this, &boxes] { m_boxesThen = int(boxes.boxes.size()); });
        server.stalledNow = [this] { m_timer.start(); };
    }
    // -1 while it has not fired.
    int boxesWhenItFired() const { return m_boxesThen; }

private:
    QTimer m_timer;
    int m_boxesThen = -1;
};

bool isTimeoutBox(const ShownBox &box)
{
    return box.text.startsWith(QLatin1String("Winsock Error: #10060\r\n"));
}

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
    void getMailAgainDuringASlowSync_quitFollowsItsOwnSync();

    void smtpDelivery_data();
    void smtpDelivery();
    void smtp421AndDisconnectMidBatch();
    void smtpRefusals_data();
    void smtpRefusals();
    void smtpPartialRefusals_boxNamesExactlyWhatWasNotSent_data();
    void smtpPartialRefusals_boxNamesExactlyWhatWasNotSent();
    void bareLineEnds_cannotSmuggleAMessage();
    void headerLineBreaks_neverReachACommand();
    void thousandsOfContinuationLines();

    // The connection under the sessions: its lifetime, its waits and a click while it works.
    void crashAfterPop3ErrorBox_data();
    void crashAfterPop3ErrorBox();
    void sendMailAgainDuringData();
    void getMailAgainWhileACommandIsQueued();
    void noMailBoxLeftOpen_quitReplyStillCounts();
    void logFailureBoxLeftOpen_sendStillGoes();
    void immediateConnectFailure_oneBox_data();
    void immediateConnectFailure_oneBox();
    void slowUpload_isNotCutOff();
    void pop3ReplyWait_onTheRealSocket_data();
    void pop3ReplyWait_onTheRealSocket();
    void smtpReplyWaits_onTheRealSocket_data();
    void smtpReplyWaits_onTheRealSocket();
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
        QSKIP(qPrintable(QStringLiteral("cannot mount a small tmpfs (%1); ctest runs this case in "
                                        "a private mount namespace (tst_faults_fulldisk)")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)))));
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

// Get Mail clicked again and again while the sync before QUIT crawls: each new session's sync
// takes over what the abandoned one has not flushed yet, flushes nothing twice, and its QUIT
// follows its own sync, not the queue of abandoned ones. The clicks all fall within the time
// the files take to flush, so that no session before the last gets to QUIT.
void FaultsTest::getMailAgainDuringASlowSync_quitFollowsItsOwnSync()
{
    constexpr int messageCount = 30;
    constexpr int holdMs = 250;
    constexpr int reclicks = 20;
    constexpr int reclickMs = 300;
    constexpr int oneSyncMs = (messageCount + 1) * holdMs; // every file, then the folder
    static_assert(messageCount * holdMs > (reclicks + 2) * reclickMs);

    const QByteArrayList mailbox = sampleMailbox(messageCount);
    ScriptedPop3Server server(mailbox);
    SlowDisk disk(holdMs);
    TestWindow window(server.port(), 0);
    // A failure leaves abandoned syncs behind, which the window's end would otherwise wait
    // out at the slow speed.
    const auto fastAtTheEnd = qScopeGuard([&disk] { disk.speedUp(); });
    window.form->pop3().store().setFileSync(
        [&disk](int descriptor) { return disk.sync(descriptor); });
    const QDir inbox(window.form->inbox().InboxPath());

    // At QUIT the server may delete everything it holds: by then each stored file and the
    // folder naming them must be on disk as they are.
    QList<int> quitOn;
    qint64 quitAtNs = 0;
    int syncCallsAtQuit = 0;
    QStringList notDurableAtQuit;
    server.lineArrived = [&](const QByteArray &line) {
        if (!line.startsWith("QUIT"))
            return;
        quitAtNs = monotonicNs();
        syncCallsAtQuit = disk.fileCalls() + disk.folderCalls();
        quitOn.push_back(server.connections);
        for (const QString &name : window.storedNames()) {
            if (!disk.holds(inbox.filePath(name)))
                notDurableAtQuit.push_back(name);
        }
        if (!disk.holds(inbox.path()))
            notDurableAtQuit.push_back(QStringLiteral("the inbox folder"));
    };

    EventLoopProbe probe;
    probe.start();
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    window.clickGetMail();
    qint64 lastClickNs = monotonicNs();
    for (int click = 0; click < reclicks; ++click) {
        // Each click comes while the session before it is syncing.
        QVERIFY(runUntil([&] { return window.form->pop3().isSyncing(); }, 10'000));
        const qint64 clickAtNs = lastClickNs + qint64(reclickMs) * 1'000'000;
        runUntil([&] { return monotonicNs() >= clickAtNs; }, reclickMs);
        QVERIFY2(window.form->pop3().isSyncing(), qPrintable(QString::number(click)));
        QVERIFY(quitOn.isEmpty());
        window.clickGetMail();
        lastClickNs = monotonicNs();
    }
    const int durableAtLastClick = disk.filesDurable();
    const int syncCallsAtLastClick = disk.fileCalls() + disk.folderCalls();

    // Generous: on an idle machine QUIT comes within oneSyncMs.
    const int quitWaitMs = 4 * oneSyncMs;
    const bool quitCame = runUntil([&] { return !quitOn.isEmpty(); }, quitWaitMs);
    const qint64 quitMs = quitCame ? (quitAtNs - lastClickNs) / 1'000'000 : -1;
    const int syncCallsBeforeQuit = syncCallsAtQuit - syncCallsAtLastClick;
    qInfo("%d connections; fsyncs: %d of files, %d of the folder; %d of %d files durable at the "
          "last click; QUIT %lld ms after it (-1: not within %d ms), after %d more fsyncs",
        server.connections, disk.fileCalls(), disk.folderCalls(), durableAtLastClick, messageCount,
        quitMs, quitWaitMs, syncCallsBeforeQuit);
    QVERIFY(quitCame);
    QVERIFY(window.waitForPop3());
    probe.stop();
    QTRY_COMPARE(server.sessionsCommitted, 1);

    QCOMPARE(notDurableAtQuit, QStringList());
    QCOMPARE(quitOn, QList<int>({ server.connections }));
    QCOMPARE(server.connections, reclicks + 1);
    // Every message once, and nothing else in the inbox; the server holds none any more.
    QCOMPARE(sorted(window.storedMessages()), storedForm(mailbox));
    QVERIFY(window.strayFiles().isEmpty());
    QVERIFY(server.mailbox.isEmpty());
    QVERIFY(window.boxes.boxes.isEmpty());
    // What an abandoned sync flushed is not flushed again: at most the one file whose fsync
    // was under way at a click is left to the next sync.
    QVERIFY2(
        disk.fileCalls() <= messageCount + reclicks, qPrintable(QString::number(disk.fileCalls())));
    QVERIFY2(disk.folderCalls() <= reclicks + 1, qPrintable(QString::number(disk.folderCalls())));
    // QUIT after no more than one sync's fsyncs from the last click (every file, then the
    // folder); more closely, after the files not yet durable then, with one fsync under way
    // and the folder's: each fsync holds holdMs, so that is the time they take.
    const int remaining = messageCount - durableAtLastClick;
    QVERIFY2(
        syncCallsBeforeQuit <= messageCount + 1, qPrintable(QString::number(syncCallsBeforeQuit)));
    QVERIFY2(
        syncCallsBeforeQuit <= remaining + 2, qPrintable(QString::number(syncCallsBeforeQuit)));
    // The window never waits for the disk: no fsync runs on its thread, and it never works
    // long between two turns of its loop.
    qInfo("longest pause of the window: %.0f ms, most work between two turns %.1f ms",
        probe.longestGapMs(), probe.longestBusyMs());
    QCOMPARE(disk.callsOnTheWindowsThread(), 0);
    QVERIFY2(probe.longestBusyMs() <= EventLoopProbe::busyBoundMs,
        qPrintable(QString::number(probe.longestBusyMs())));

    const int lost = lostMessages(mailbox, window.storedMessages(), server.mailbox);
    QCOMPARE(lost, 0);
    recordReliability({ QStringLiteral("POP3: Get Mail clicked 20 times, 0.3 s apart, during a "
                                       "slow sync before QUIT (30 messages, each fsync 0.25 s)"),
        QStringLiteral("each message stored once, each file flushed once; QUIT only on the last "
                       "connection, within one sync's time of the last click"),
        lost, -1, 0, -1 });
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
    // One box: the 421 quoted, every file not delivered named, no QUIT claimed.
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(window.boxes.boxes[0].text,
        QStringLiteral("2.eml was not sent: the server ended the session: 421 shutting down.\n"
                       "Not tried, since the session ended early: 3.eml.\n"
                       "The files stay in the outbox, and a new Send Mail sends them again, each "
                       "to all its recipients."));
    QCOMPARE(server.messages.size(), 1);
    QVERIFY(outbox.log().contains("421 shutting down\r\n"));
    QVERIFY(!outbox.log().endsWith("QUIT\r\n\r\n"));

    server.hangUpWith421After = -1;
    QVERIFY(window.sendMailCleanly());
    QCOMPARE(server.messages.size(), 4);
    recordReliability(
        { QStringLiteral("SMTP: \"421\" and a disconnect after the 2nd of 3 messages"),
            QStringLiteral("one box quoting the 421 and naming the files; the log shows the 421; "
                           "next Send Mail sends all"),
            outbox.lostFiles(), -1, 0, msToError });
}

namespace {

// The last line of every report of files that a new Send Mail would send again.
const QString sentAgain = QStringLiteral("\nThe files stay in the outbox, and a new Send Mail "
                                         "sends them again, each to all its recipients.");
// ... where some recipients have, or may have, a file already.
const QString sentAgainToSome
    = QStringLiteral("\nThe files stay in the outbox, and a new Send Mail sends them again, "
                     "each to all its recipients, also to those that already have it.");

} // namespace

void FaultsTest::smtpRefusals_data()
{
    QTest::addColumn<QByteArray>("mail");
    QTest::addColumn<QByteArray>("rcpt");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("commandsAfterHelo");
    QTest::addColumn<QString>("report");
    QTest::newRow("MAIL refused") << QByteArray("550 sender refused\r\n") << QByteArray()
                                  << QByteArray()
                                  << QByteArray("MAIL FROM:<ann@example.com>\r\nQUIT\r\n")
                                  << QStringLiteral("1.eml was not sent: the server refused the "
                                                    "sender <ann@example.com>: 550 sender "
                                                    "refused. The session ended there with QUIT.\n"
                                                    "Not tried, since the session ended early: "
                                                    "2.eml.")
            + sentAgain;
    QTest::newRow("RCPT refused")
        << QByteArray() << QByteArray("550 no such user\r\n") << QByteArray()
        << QByteArray("MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.org>\r\nRSET\r\n"
                      "MAIL FROM:<cy@example.com>\r\nRCPT "
                      "TO:<dee@example.org>\r\nRSET\r\nQUIT\r\n")
        << QStringLiteral("1.eml was not sent: the server refused every recipient:\n"
                          "    <bob@example.org>: 550 no such user\n"
                          "2.eml was not sent: the server refused every recipient:\n"
                          "    <dee@example.org>: 550 no such user")
            + sentAgain;
    QTest::newRow("DATA refused")
        << QByteArray() << QByteArray() << QByteArray("452 no room\r\n")
        << QByteArray("MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.org>\r\nDATA\r\nRSET\r\n"
                      "MAIL FROM:<cy@example.com>\r\nRCPT "
                      "TO:<dee@example.org>\r\nDATA\r\nRSET\r\nQUIT\r\n")
        << QStringLiteral("1.eml was not sent: the server refused DATA: 452 no room\n"
                          "2.eml was not sent: the server refused DATA: 452 no room")
            + sentAgain;
}

void FaultsTest::smtpRefusals()
{
    QFETCH(QByteArray, mail);
    QFETCH(QByteArray, rcpt);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, commandsAfterHelo);
    QFETCH(QString, report);
    ScriptedSmtpServer server;
    server.refuseMail = mail;
    server.refuseRcpt = rcpt;
    server.refuseData = data;
    Outbox outbox;
    outbox.put("1.eml", outboxFile1);
    outbox.put("2.eml", outboxFile2);
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QCOMPARE(server.raw, "HELO [127.0.0.1]\r\n" + commandsAfterHelo);
    QVERIFY(server.messages.isEmpty());
    // One box names every file not sent, with the server's reply.
    QTRY_COMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(window.boxes.boxes[0].text, report);
    recordReliability(
        { QStringLiteral("SMTP: %1").arg(QString::fromLatin1(QTest::currentDataTag())),
            QStringLiteral("nothing sent for the refused message; the session ends with QUIT; "
                           "a box names each file not sent and the reply"),
            outbox.lostFiles(), -1, 0, -1 });
}

void FaultsTest::smtpPartialRefusals_boxNamesExactlyWhatWasNotSent_data()
{
    QTest::addColumn<QByteArray>("refusedSender");
    QTest::addColumn<QByteArray>("refusedRecipient");
    QTest::addColumn<QByteArray>("endOfDataReply");
    QTest::addColumn<QByteArrayList>("envelopes");
    QTest::addColumn<QString>("report"); // empty: no box at all

    const QByteArrayList everyone = { "<ann@example.com> -> <a@x.test>, <b@x.test>, <c@x.test>",
        "<cy@example.com> -> <dee@example.org>", "<eve@example.com> -> <fay@example.org>" };
    QTest::newRow("everything accepted")
        << QByteArray() << QByteArray() << QByteArray() << everyone << QString();
    QTest::newRow("one recipient of three refused")
        << QByteArray() << QByteArray("<b@x.test>") << QByteArray()
        << QByteArrayList(
               { "<ann@example.com> -> <a@x.test>, <c@x.test>", everyone[1], everyone[2] })
        << QStringLiteral("1.eml was sent, but not to every recipient:\n"
                          "    <b@x.test>: 550 5.1.1 refused here")
            + sentAgainToSome;
    QTest::newRow("end of data refused")
        << QByteArray() << QByteArray() << QByteArray("554 5.7.1 looks like spam\r\n")
        << QByteArrayList()
        << QStringLiteral("1.eml was not sent: the server refused the message after its data: "
                          "554 5.7.1 looks like spam\n"
                          "2.eml was not sent: the server refused the message after its data: "
                          "554 5.7.1 looks like spam\n"
                          "3.eml was not sent: the server refused the message after its data: "
                          "554 5.7.1 looks like spam")
            + sentAgain;
    QTest::newRow("MAIL refused in the middle of the outbox")
        << QByteArray("<cy@example.com>") << QByteArray() << QByteArray()
        << QByteArrayList({ everyone[0] })
        << QStringLiteral("2.eml was not sent: the server refused the sender <cy@example.com>: "
                          "550 5.1.1 refused here. The session ended there with QUIT.\n"
                          "Not tried, since the session ended early: 3.eml.")
            + sentAgain;
}

void FaultsTest::smtpPartialRefusals_boxNamesExactlyWhatWasNotSent()
{
    QFETCH(QByteArray, refusedSender);
    QFETCH(QByteArray, refusedRecipient);
    QFETCH(QByteArray, endOfDataReply);
    QFETCH(QByteArrayList, envelopes);
    QFETCH(QString, report);
    const QByteArray refusal = "550 5.1.1 refused here\r\n";
    ScriptedSmtpServer server;
    if (!refusedSender.isEmpty())
        server.refuseSender.insert(refusedSender, refusal);
    if (!refusedRecipient.isEmpty())
        server.refuseRecipient.insert(refusedRecipient, refusal);
    server.refuseEndOfData = endOfDataReply;
    Outbox outbox;
    outbox.put("1.eml",
        "From: Ann <ann@example.com>\r\nTo: a@x.test, \"B, b\" <b@x.test>\r\n"
        "Cc: c@x.test (C)\r\n\r\nfirst\r\n");
    outbox.put("2.eml", outboxFile2);
    outbox.put("3.eml", outboxFile3);
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QCOMPARE(server.envelopes, envelopes);
    QCOMPARE(outbox.lostFiles(), 0);
    if (report.isEmpty()) {
        QTest::qWait(100); // a box would follow the reply to QUIT at once
        QVERIFY2(window.boxes.boxes.isEmpty(), qPrintable(window.boxes.boxes.value(0).text));
    } else {
        QTRY_COMPARE(window.boxes.boxes.size(), 1);
        QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Exclamation);
        QCOMPARE(window.boxes.boxes[0].text, report);
    }
    recordReliability(
        { QStringLiteral("SMTP: %1").arg(QString::fromLatin1(QTest::currentDataTag())),
            report.isEmpty()
                ? QStringLiteral("every message to every recipient; no box")
                : QStringLiteral("one box names each file and recipient not delivered, "
                                 "with the server's reply"),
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

void FaultsTest::headerLineBreaks_neverReachACommand()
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
    // A bare CR stays in the value, which is then unreadable; an LF ends the line, so what
    // follows it is a header line of the data, never a command.
    QCOMPARE(server.raw,
        QByteArray("HELO [127.0.0.1]\r\nMAIL FROM:<ann@example.com>\r\nRCPT "
                   "TO:<bob@example.org>\r\nDATA\r\nFrom: ann@example.com\r\nTo: "
                   "bob@example.org\r\nRCPT TO:<evil@example.net>\r\n\r\nx\r\n\r\n.\r\nQUIT\r\n"));
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].text,
        QString::fromUtf8("1.eml was not sent: unreadable From line: "
                          "ann@example.com\u240dRCPT TO:<evil@example.net>."));
    recordReliability({ QStringLiteral("SMTP: CR or LF inside a From or To value"),
        QStringLiteral("a bare CR makes the file unsendable, and the box names it; an LF ends "
                       "the line, so nothing after it reaches a command"),
        -1, -1, 0, -1 });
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

// A line that is no "+" reply arrives in the same read as the end of a message, and the
// session refuses it and closes the connection, then shows the box, whose event loop sees the
// close finish. In the first row that happens inside the socket's own read notification (the
// reply to STAT refused); in the second, the refused line stands where the next RETR's status
// must be, and is judged once the store's worker has told that the message before it is
// stored, in the store's event rather than the socket's notification; in the third, after the
// sync before QUIT, where the line is taken as QUIT's reply. A socket freed outside its
// notification is never read again, so only the crash and the box are checked there. A freed
// socket does not crash every time, hence the runs (and the suite's environment poisons freed
// memory).
void FaultsTest::crashAfterPop3ErrorBox_data()
{
    QTest::addColumn<int>("messages");
    QTest::addColumn<QByteArray>("trailing");
    QTest::addColumn<bool>("insideTheReadHandler");
    QTest::addColumn<int>("committed"); // sessions that reached QUIT
    QTest::addColumn<QByteArray>("statReply"); // the server's reply to STAT, when not the true one
    QTest::newRow("refused STAT, closed inside the read handler")
        << 1 << QByteArray() << true << 0 << QByteArray("-ERR unexpected\r\n");
    QTest::newRow("refused RETR, closed once the message is stored")
        << 2 << QByteArray("-ERR no such message\r\n-ERR unexpected\r\n") << false << 0
        << QByteArray();
    QTest::newRow("refused QUIT reply, closed after the sync")
        << 1 << QByteArray("-ERR unexpected\r\n") << false << 1 << QByteArray();
}

void FaultsTest::crashAfterPop3ErrorBox()
{
    QFETCH(int, messages);
    QFETCH(QByteArray, trailing);
    QFETCH(bool, insideTheReadHandler);
    QFETCH(int, committed);
    QFETCH(QByteArray, statReply);
    const QByteArrayList mailbox = sampleMailbox(messages);
    // A refused STAT ends the session before any message is stored.
    const QByteArrayList stored
        = statReply.isEmpty() ? QByteArrayList { storedForm(mailbox).last() } : QByteArrayList {};
    qint64 msToError = -1;
    for (int run = 0; run < 20; ++run) {
        ScriptedPop3Server server(mailbox);
        server.trailingAfterRetrOf = messages; // the first one retrieved
        server.trailingBytes = trailing;
        server.statReply = statReply;
        int socketsDeletedWhileOpen = 0;
        TestWindow window(server.port(), 0);
        window.modalBoxes.openMs = 150;
        QObject *const connection = connectionOf(window, "POPsock");
        QVERIFY(connection);
        window.modalBoxes.whenOpen = [&] {
            for (QTcpSocket *socket : connection->findChildren<QTcpSocket *>()) {
                connect(socket, &QObject::destroyed, this, [&] {
                    if (window.modalBoxes.openNow > 0)
                        ++socketsDeletedWhileOpen;
                });
            }
        };
        window.logIn(QStringLiteral("u"), QStringLiteral("p"));
        const qint64 ms = window.clickGetMailUntilBox();
        QVERIFY(ms >= 0);
        QVERIFY(window.waitForPop3());
        QTRY_COMPARE(window.modalBoxes.openNow, 0);
        QCOMPARE(window.boxes.boxes.size(), 1);
        QCOMPARE(window.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
        QCOMPARE(window.boxes.boxes[0].text, QStringLiteral("POP3 Error: -ERR unexpected\r\n"));
        // Deleted while Qt is still inside its read notification, the socket would be read
        // after it was freed; outside the notification it may go at any time.
        if (insideTheReadHandler)
            QCOMPARE(socketsDeletedWhileOpen, 0);
        QTRY_COMPARE(server.sessionsCommitted, committed);
        QCOMPARE(window.storedMessages(), stored);
        QTRY_VERIFY(connection->findChildren<QTcpSocket *>().isEmpty());
        msToError = qMax(msToError, ms);
    }
    recordReliability(
        { QStringLiteral("POP3: a non-\"+\" line in the read that ends a message (%1), box "
                         "kept open while the close finishes (20 runs)")
                .arg(QString::fromLatin1(QTest::currentDataTag())),
            QStringLiteral("one \"POP3 Error\" box; no crash after it; the message is stored"), 0,
            -1, 0, msToError });
}

// A second Send Mail while the first session's message is still on its way to a server that
// reads slowly: the first connection is reset, so the server never sees the end of that
// message's data, and accepts the file once, from the second session.
void FaultsTest::sendMailAgainDuringData()
{
    ScriptedSmtpServer server;
    server.throttleReads(4096);
    Outbox outbox;
    const QByteArray large = largeOutboxFile(1024 * 1024);
    outbox.put("large.eml", large);
    TestWindow window(0, server.port());
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    window.clickSendMail();
    QTRY_VERIFY(server.raw.contains("DATA\r\n") && server.raw.size() > 64 * 1024);
    window.clickSendMail();
    server.throttleReads(0);
    QVERIFY(window.waitForSmtp());
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QTest::qWait(100);
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.acceptedOn, QList<int>({ 2 }));
    QCOMPARE(server.messages, QByteArrayList({ large + "\r\n" }));
    QVERIFY(window.boxes.boxes.isEmpty());
    recordReliability(
        { QStringLiteral("SMTP: Send Mail clicked again while a 1 MB message is being sent"),
            QStringLiteral("the first connection is reset; the server accepts the message once, "
                           "from the second session; no box"),
            outbox.lostFiles(), -1, 0, -1 });
}

// A second Get Mail while the first session's command is still on its way (a user name long
// enough to be): nothing of the first session completes at the server.
void FaultsTest::getMailAgainWhileACommandIsQueued()
{
    const QByteArrayList mailbox = sampleMailbox(1);
    ScriptedPop3Server server(mailbox);
    server.throttleReads(512);
    TestWindow window(server.port(), 0);
    const int longest = window.control<QLineEdit>("txtUserName")->maxLength();
    window.logIn(QString(longest, u'n'), QStringLiteral("p"));
    window.clickGetMail();
    QTRY_VERIFY(server.raw.size() > 4096);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    window.clickGetMail();
    server.throttleReads(0);
    QVERIFY(window.waitForPop3());
    QTRY_COMPARE(server.sessionsCommitted, 1);
    QCOMPARE(server.connections, 2);
    for (const QByteArray &line : std::as_const(server.lines))
        QVERIFY2(line.startsWith("2 "), line.left(60).constData());
    QCOMPARE(window.storedMessages(), storedForm(mailbox));
    QVERIFY(window.boxes.boxes.isEmpty());
    recordReliability(
        { QStringLiteral("POP3: Get Mail clicked again while a 32 KB USER command is being sent"),
            QStringLiteral("the first connection is reset; none of its commands reaches the "
                           "server; the second session stores the message; no box"),
            lostMessages(mailbox, window.storedMessages(), server.mailbox), -1, 0, -1 });
}

// "You have no mail." is shown while QUIT's reply is awaited; the reply arrives behind the open
// box, longer than the wait, and is taken once the box closes. The server leaves the closing
// to the client, so only the reply can end the wait.
void FaultsTest::noMailBoxLeftOpen_quitReplyStillCounts()
{
    const int waitMs = 300;
    ScriptedPop3Server server({});
    server.hangUpAfterQuit = false;
    TestWindow window(server.port(), 0);
    window.form->pop3().setReplyTimeout(waitMs);
    window.modalBoxes.openMs = 4 * waitMs;
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    const qint64 msToBox = window.clickGetMailUntilBox();
    QVERIFY(msToBox >= 0);
    QVERIFY(window.waitForPop3());
    QTRY_COMPARE(window.modalBoxes.openNow, 0);
    QTest::qWait(2 * waitMs);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].text, QStringLiteral("You have no mail."));
    QCOMPARE(window.control<StatusBox>("Text1")->text(), QByteArray("+OK Logging out.\r\n"));
    QCOMPARE(server.sessionsCommitted, 1);
    recordReliability({ QStringLiteral(
                            "POP3: \"You have no mail.\" left open longer than the reply wait "
                            "(0.3 s)"),
        QStringLiteral("no timeout; QUIT's reply is taken once the box closes"), -1, -1, 0, -1 });
}

// The box for a log that cannot be written opens inside the greeting's handler; HELO's reply
// arrives behind it, longer than the wait, and the send goes on once it closes.
void FaultsTest::logFailureBoxLeftOpen_sendStillGoes()
{
    const int waitMs = 300;
    ScriptedSmtpServer server;
    Outbox outbox;
    outbox.put("1.eml", outboxFile1);
    QVERIFY(QDir(outbox.folder.path()).mkdir(QStringLiteral("smtp.log")));
    TestWindow window(0, server.port());
    window.form->smtp().setReplyTimeouts(waitMs, waitMs);
    window.modalBoxes.openMs = 4 * waitMs;
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    const qint64 msToBox = window.clickSendMailUntilBox();
    QVERIFY(msToBox >= 0);
    QVERIFY(window.waitForSmtp());
    QTRY_COMPARE(window.modalBoxes.openNow, 0);
    QTest::qWait(2 * waitMs);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QVERIFY2(
        window.boxes.boxes[0].text.startsWith(QLatin1String("The SMTP log could not be written")),
        qPrintable(window.boxes.boxes[0].text));
    QCOMPARE(server.messages, QByteArrayList({ outboxFile1 + "\r\n" }));
    QVERIFY(server.raw.endsWith("QUIT\r\n"));
    recordReliability({ QStringLiteral("SMTP: the log-failure box left open longer than the "
                                       "reply wait (0.3 s)"),
        QStringLiteral("no timeout; the message is sent once the box closes"), outbox.lostFiles(),
        -1, 0, msToBox });
}

void FaultsTest::immediateConnectFailure_oneBox_data()
{
    // Refused by the system inside the connect call; no packet leaves the machine.
    QTest::addColumn<bool>("getMail");
    QTest::addColumn<QString>("address");
    for (const bool getMail : { true, false }) {
        for (const char *address : { "224.0.0.1", "fe80::1" }) {
            QTest::addRow("%s to %s", getMail ? "Get Mail" : "Send Mail", address)
                << getMail << QString::fromLatin1(address);
        }
    }
}

void FaultsTest::immediateConnectFailure_oneBox()
{
    QFETCH(bool, getMail);
    QFETCH(QString, address);
    const int waitMs = 300;
    TestWindow window(Pop3Session::defaultPort, SmtpSession::defaultPort);
    window.form->pop3().setReplyTimeout(waitMs);
    window.form->smtp().setReplyTimeouts(waitMs, waitMs);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    window.control<QLineEdit>(getMail ? "txtHost" : "txtSmtp")->setText(address);
    const qint64 msToError
        = getMail ? window.clickGetMailUntilBox() : window.clickSendMailUntilBox();
    QVERIFY(msToError >= 0);
    QTest::qWait(4 * waitMs);
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    QVERIFY(window.boxes.boxes[0].text.startsWith(QLatin1String("Winsock Error: #")));
    QVERIFY2(!isTimeoutBox(window.boxes.boxes[0]), qPrintable(window.boxes.boxes[0].text));
    recordReliability({ QStringLiteral("%1 to %2, refused by the system at once")
                            .arg(
                                getMail ? QStringLiteral("POP3") : QStringLiteral("SMTP"), address),
        QStringLiteral("one \"Winsock Error\" box; no timeout box later"), -1, -1, 0, msToError });
}

// A large message on a slow line takes longer than the wait after its data; that wait counts
// from the moment the server has taken in the last byte, so its 250 comes in time.
void FaultsTest::slowUpload_isNotCutOff()
{
    const int waitMs = 500;
    ScriptedSmtpServer server;
    server.throttleReads(32 * 1024);
    Outbox outbox;
    const QByteArray large = largeOutboxFile(8 * 1024 * 1024);
    outbox.put("large.eml", large);
    TestWindow window(0, server.port());
    window.form->smtp().setReplyTimeouts(waitMs, waitMs);
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    const qint64 startedNs = monotonicNs();
    window.clickSendMail();
    QVERIFY(window.waitForSmtp(120'000));
    const qint64 tookMs = (monotonicNs() - startedNs) / 1'000'000;
    QVERIFY2(window.boxes.boxes.isEmpty(), qPrintable(window.boxes.boxes.value(0).text));
    QCOMPARE(server.acceptedOn, QList<int>({ 1 }));
    QVERIFY(server.messages[0] == large + "\r\n");
    // Else the line was not slow enough to test anything.
    QVERIFY2(tookMs > 2 * waitMs, qPrintable(QString::number(tookMs)));
}

void FaultsTest::pop3ReplyWait_onTheRealSocket_data()
{
    QTest::addColumn<QByteArray>("stallOn");
    QTest::addColumn<QByteArray>("statReply");
    QTest::newRow("no reply to USER") << QByteArray("USER") << QByteArray();
    QTest::newRow("no reply to RETR") << QByteArray("RETR") << QByteArray();
    QTest::newRow("no reply to DELE and QUIT") << QByteArray("DELE") << QByteArray();
    QTest::newRow("STAT refused: nothing to wait for") << QByteArray() << QByteArray("-ERR no\r\n");
}

// The wait set through setReplyTimeout, measured from the command the server never answers;
// after a refusal nothing is awaited.
void FaultsTest::pop3ReplyWait_onTheRealSocket()
{
    QFETCH(QByteArray, stallOn);
    QFETCH(QByteArray, statReply);
    const int waitMs = 300;
    ScriptedPop3Server server(sampleMailbox(1));
    server.stallOn = stallOn;
    server.statReply = statReply;
    TestWindow window(server.port(), 0);
    window.form->pop3().setReplyTimeout(waitMs);
    const LateMark late(server, waitMs, window.boxes);
    window.logIn(QStringLiteral("u"), QStringLiteral("p"));
    QVERIFY(window.clickGetMailUntilBox() >= 0);
    QVERIFY(window.waitForPop3());
    QTest::qWait(3 * waitMs);
    if (!stallOn.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(late.boxesWhenItFired() >= 0, 60000);
    QCOMPARE(window.boxes.boxes.size(), 1);
    const ShownBox &box = window.boxes.boxes[0];
    if (stallOn.isEmpty()) {
        QCOMPARE(box.text, QStringLiteral("POP3 Error: -ERR no\r\n"));
        return;
    }
    QVERIFY2(isTimeoutBox(box), qPrintable(box.text));
    QVERIFY(box.text.contains(QLatin1String("timed out")));
    const qint64 waitedMs = (box.shownAtNs - server.stalledAtNs) / 1'000'000;
    QVERIFY2(waitedMs >= earliestEnd(waitMs), qPrintable(QString::number(waitedMs)));
    QCOMPARE(late.boxesWhenItFired(), 1);
}

void FaultsTest::smtpReplyWaits_onTheRealSocket_data()
{
    QTest::addColumn<QByteArray>("stallOn");
    QTest::addColumn<bool>("afterData");
    QTest::addColumn<QString>("report"); // the box after the timeout's, empty: none
    const QString notSent
        = QStringLiteral("1.eml was not sent: the session ended before its data went out.")
        + sentAgain;
    QTest::newRow("no reply to HELO") << QByteArray("HELO") << false
                                      << QStringLiteral("Not tried, since the session ended "
                                                        "early: 1.eml.")
            + sentAgain;
    QTest::newRow("no reply to MAIL") << QByteArray("MAIL") << false << notSent;
    QTest::newRow("no reply to DATA") << QByteArray("DATA") << false << notSent;
    QTest::newRow("no reply to the end of data")
        << QByteArray(".") << true
        << QStringLiteral("1.eml may not have been sent: the session ended before the server "
                          "said whether it took the message.")
            + sentAgainToSome;
    QTest::newRow("no reply to QUIT") << QByteArray("QUIT") << false << QString();
    QTest::newRow("221 received: nothing to wait for") << QByteArray() << false << QString();
}

// The two waits set through setReplyTimeouts: the short one for a command, the long one after
// a message's data (RFC 5321, section 4.5.3.2), each measured from the unanswered command.
void FaultsTest::smtpReplyWaits_onTheRealSocket()
{
    QFETCH(QByteArray, stallOn);
    QFETCH(bool, afterData);
    QFETCH(QString, report);
    const int replyMs = 300;
    const int afterDataMs = 1500;
    ScriptedSmtpServer server;
    server.stallOn = stallOn;
    Outbox outbox;
    outbox.put("1.eml", outboxFile1);
    TestWindow window(0, server.port());
    window.form->smtp().setReplyTimeouts(replyMs, afterDataMs);
    const LateMark late(server, afterData ? afterDataMs : replyMs, window.boxes);
    QVERIFY(window.chooseOutbox(outbox.folder.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    if (stallOn.isEmpty()) {
        QTest::qWait(afterDataMs + replyMs); // longer than either wait
        QVERIFY(window.boxes.boxes.isEmpty());
        QCOMPARE(server.messages.size(), 1);
        return;
    }
    QTest::qWait(2 * replyMs); // no second timeout box
    // After the timeout's box, the one that says what was not delivered, if anything was not.
    QCOMPARE(window.boxes.boxes.size(), report.isEmpty() ? 1 : 2);
    if (!report.isEmpty()) {
        QCOMPARE(window.boxes.boxes[1].icon, BoxIcon::Exclamation);
        QCOMPARE(window.boxes.boxes[1].text, report);
    }
    const ShownBox &box = window.boxes.boxes[0];
    QVERIFY2(isTimeoutBox(box), qPrintable(box.text));
    const int waitMs = afterData ? afterDataMs : replyMs;
    const qint64 waitedMs = (box.shownAtNs - server.stalledAtNs) / 1'000'000;
    QVERIFY2(waitedMs >= earliestEnd(waitMs), qPrintable(QString::number(waitedMs)));
    QTRY_VERIFY_WITH_TIMEOUT(late.boxesWhenItFired() >= 0, 60000);
    QVERIFY2(
        late.boxesWhenItFired() >= 1, "the timeout's box came later than its wait and a second");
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
    EventLoopProbe probe;
    probe.start();
    window.boxes.boxes.clear();
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    probe.stop();
    // Whatever waited on the pipe would have got the feeder's message and sent it.
    QCOMPARE(server.messages, QByteArrayList({ outboxFile1 + "\r\n", outboxFile3 + "\r\n" }));
    QTRY_VERIFY(server.raw.endsWith("QUIT\r\n"));
    QVERIFY2(probe.longestBusyMs() <= EventLoopProbe::busyBoundMs,
        qPrintable(QString::number(probe.longestBusyMs())));
    // Listed as a file, it is named, with what stands in its place.
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].text,
        QStringLiteral("2.eml was not sent: it is now a named pipe (FIFO), not a file."));
    recordReliability({ QStringLiteral("Outbox: a listed file replaced by a named pipe"),
        QStringLiteral("passed over at once and named in the box; the other files are sent"),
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
    QCOMPARE(read(about), welcomeMessage(window.form->inbox()) + "\r\n");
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
