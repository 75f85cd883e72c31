// SPDX-License-Identifier: GPL-3.0-or-later
// The download's writes off the window's thread: every write(2) and fsync of a stored file is
// made on another thread, what the session takes from the connection stops at the store's
// bound while the disk is slow and goes on once the worker has caught up, nothing is lost or
// reordered across the bound, and a write that fails in the middle of a message still gives
// the box and no DELE.
#include "feedback/StatusSink.h"
#include "files/InboxFolder.h"
#include "pop3/Pop3Session.h"
#include "store/MessageStore.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "support/WriteInterposer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// The writes and syncs made to files of one folder (its device and the files' inodes found by
// the folder the descriptor's path names), counted by the thread that made them.
WritesByThread writes;
char watchedFolder[4096] = { 0 };

void counted(int fd)
{
    char target[4096];
    if (!writes.watching.load() || !descriptorPath(fd, target))
        return;
    const size_t folderLength = ::strlen(watchedFolder);
    if (::strncmp(target, watchedFolder, folderLength) != 0 || target[folderLength] != '/')
        return;
    writes.count();
}

} // namespace

void tandemlark::test::writeCalled(int fd)
{
    counted(fd);
}

extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real = tandemlark::test::realFunction<Sync>("fsync");
    counted(fd);
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real = tandemlark::test::realFunction<Sync>("fdatasync");
    counted(fd);
    return real(fd);
}

namespace {

// A disk that takes nothing until it is opened: the worker waits before each piece while the
// gate is closed. Counts the bytes it has let through.
class Gate {
public:
    int pass(qint64 bytes)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
        m_passed += bytes;
        return 0;
    }
    void setOpen(bool open)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_open = open;
        }
        m_changed.notify_all();
    }
    qint64 passed()
    {
        const std::lock_guard lock(m_mutex);
        return m_passed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    qint64 m_passed = 0;
};

// A message of numbered lines, so that a piece lost or out of place shows.
QByteArray numberedLines(qint64 size)
{
    QByteArray body;
    body.reserve(size + 64);
    for (qint64 line = 0; body.size() < size; ++line)
        body += "line " + QByteArray::number(line) + " of the message, padded to some length\r\n";
    return body;
}

struct Harness {
    Harness()
        : inbox(app.path())
        , store(inbox)
        , session(connection, status, boxes, store)
    {
        QDir(app.path()).mkdir(QStringLiteral("Inbox"));
        status.keptLimit = 64;
    }
    ~Harness() { store.setWriteGate({}); }

    void logInWithCount(const QByteArray &statReply)
    {
        session.GetMail(
            { QStringLiteral("pop.test"), QStringLiteral("ann"), QStringLiteral("pw") });
        connection.serverSends("+OK ready\r\n");
        connection.serverSends("+OK\r\n");
        connection.serverSends("+OK\r\n");
        connection.serverSends(statReply);
    }
    QByteArray file(const QString &name) const
    {
        QFile f(inbox.InboxPath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    QStringList inboxNames() const
    {
        return QDir(inbox.InboxPath()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    // Waits for the store's worker and its news, as the event loop would deliver them.
    void settle() { store.settleWrites(); }

    QTemporaryDir app;
    InboxFolder inbox;
    MessageStore store;
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session;
};

constexpr qsizetype piece = 64 * 1024;

} // namespace

class StoreWriterTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { writes.windowThread = std::this_thread::get_id(); }
    void storedFile_writtenAndSyncedOffTheWindowThread();
    void slowDisk_readingHeldAtTheBound_resumedWhenCaughtUp_data();
    void slowDisk_readingHeldAtTheBound_resumedWhenCaughtUp();
    void writeFailsInTheMiddle_boxAndNoDele();
};

// A message of several megabytes in pieces, stored, synced and QUIT: the stored file's bytes
// and its fsync are all made on other threads than the window's, and the file holds them all.
void StoreWriterTest::storedFile_writtenAndSyncedOffTheWindowThread()
{
    Harness h;
    h.connection.afterDelivery = [&h] { h.settle(); };
    const QByteArray body = numberedLines(6 * 1024 * 1024);
    const QByteArray inboxPath = QFile::encodeName(QDir(h.inbox.InboxPath()).canonicalPath());
    QVERIFY(size_t(inboxPath.size()) < sizeof watchedFolder);
    ::strcpy(watchedFolder, inboxPath.constData());
    writes.start();
    h.logInWithCount("+OK 1 99\r\n");
    h.connection.serverSendsInPieces("+OK\r\n" + body + ".\r\n", piece);
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\n"));
    QVERIFY(QTest::qWaitFor([&h] { return !h.session.isSyncing(); }, 30'000));
    writes.watching = false;
    QVERIFY(h.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
    QCOMPARE(writes.onWindowThread.load(), 0);
    QVERIFY(writes.elsewhere.load() > 0); // the counting works: the worker's writes were seen
    QCOMPARE(h.file(QStringLiteral("1.eml")), body + "\r\n");
    QVERIFY(h.boxes.boxes.isEmpty());
}

void StoreWriterTest::slowDisk_readingHeldAtTheBound_resumedWhenCaughtUp_data()
{
    QTest::addColumn<bool>("pipelined");
    QTest::newRow("one message at a time") << false;
    QTest::newRow("pipelined") << true;
}

// The disk takes nothing: the session takes pieces until the worker's backlog reaches the
// bound, then holds the connection's reading and takes nothing more while it is held, however
// much the server sends. Once the disk goes on, reading resumes, and the files hold every byte
// the server sent, in order, each DELE after its file.
void StoreWriterTest::slowDisk_readingHeldAtTheBound_resumedWhenCaughtUp()
{
    QFETCH(bool, pipelined);
    Harness h;
    Gate gate;
    h.store.setWriteGate([&gate](qint64 bytes) { return gate.pass(bytes); });
    const QByteArray first = numberedLines(3 * MessageStore::backlogLimit);
    const QByteArray second = numberedLines(MessageStore::backlogLimit / 2);
    QByteArray stream;
    if (pipelined) {
        h.session.GetMail(
            { QStringLiteral("pop3s://pop.test"), QStringLiteral("ann"), QStringLiteral("pw") });
        h.connection.tlsDone();
        h.connection.serverSends("+OK ready\r\n");
        h.connection.serverSends("+OK\r\n");
        h.connection.serverSends("+OK\r\n");
        h.connection.serverSends("+OK\r\nPIPELINING\r\n.\r\n");
        h.connection.serverSends("+OK 2 99\r\n");
        QVERIFY(h.session.isPipelining());
        QVERIFY(h.connection.wire.endsWith("RETR 2\r\nRETR 1\r\n"));
        stream = "+OK\r\n" + first + ".\r\n+OK\r\n" + second + ".\r\n";
    } else {
        h.logInWithCount("+OK 2 99\r\n");
        QVERIFY(h.connection.wire.endsWith("RETR 2\r\n"));
        stream = "+OK\r\n" + first + ".\r\n";
    }
    gate.setOpen(false);

    // The server sends as long as the session takes; the session stops at the bound.
    qsizetype sent = 0;
    while (!h.connection.readingHeld && sent < stream.size()) {
        h.connection.serverSends(stream.mid(sent, piece));
        sent += qMin(piece, stream.size() - sent);
    }
    QVERIFY(h.connection.readingHeld);
    QVERIFY(sent < stream.size());
    QVERIFY(h.store.writesBacklog() >= MessageStore::backlogLimit);
    QVERIFY(sent <= MessageStore::backlogLimit + 2 * piece);
    QCOMPARE(h.connection.waitingMs, -1); // our own disk keeps the session waiting, not the server
    // More from the server waits in the connection.
    const qsizetype heldFrom = sent;
    for (int extra = 0; extra < 8 && sent < stream.size(); ++extra) {
        h.connection.serverSends(stream.mid(sent, piece));
        sent += qMin(piece, stream.size() - sent);
    }
    QCOMPARE(h.connection.receivedWaiting(), sent - heldFrom);
    QCOMPARE(h.connection.takenWhileHeld, 0);
    QVERIFY(!h.connection.wire.contains("DELE"));

    // The disk goes on: the worker's news releases the reading, and what waited is taken.
    gate.setOpen(true);
    QVERIFY(QTest::qWaitFor([&h] { return !h.connection.readingHeld; }, 30'000));
    QVERIFY(h.connection.waitingMs > 0);
    h.connection.afterDelivery = [&h] { h.settle(); };
    h.settle();
    while (sent < stream.size()) {
        h.connection.serverSends(stream.mid(sent, piece));
        sent += qMin(piece, stream.size() - sent);
    }
    h.settle();
    QCOMPARE(h.connection.takenWhileHeld, 0);
    QCOMPARE(h.file(QStringLiteral("2.eml")), first + "\r\n");
    if (pipelined) {
        QCOMPARE(h.file(QStringLiteral("1.eml")), second + "\r\n");
        QVERIFY(h.connection.wire.endsWith("DELE 2\r\nDELE 1\r\n"));
    } else {
        QVERIFY(h.connection.wire.endsWith("DELE 2\r\nRETR 1\r\n"));
    }
    QCOMPARE(gate.passed(), qint64(first.size() + 2 + (pipelined ? second.size() + 2 : 0)));
    QVERIFY(h.boxes.boxes.isEmpty());
}

// A write refused in the middle of a message (an I/O error of the disk): the session stops
// with the system's words for it in its box, the message stays on the server (no DELE, no
// QUIT) and nothing of it is left in the inbox.
void StoreWriterTest::writeFailsInTheMiddle_boxAndNoDele()
{
    Harness h;
    h.connection.afterDelivery = [&h] { h.settle(); };
    std::atomic<int> pieces { 0 };
    h.store.setWriteGate([&pieces](qint64) { return ++pieces == 5 ? EIO : 0; });
    const QByteArray body = numberedLines(2 * 1024 * 1024);
    h.logInWithCount("+OK 1 99\r\n");
    h.connection.serverSendsInPieces("+OK\r\n" + body + ".\r\n", piece);
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].text, FileError::fromErrno(EIO, h.inbox.InboxPath()).description);
    QVERIFY(!h.connection.wire.contains("DELE"));
    QVERIFY(!h.connection.wire.contains("QUIT"));
    QCOMPARE(h.inboxNames(), QStringList());
}

QTEST_GUILESS_MAIN(StoreWriterTest)
#include "tst_storewriter.moc"
