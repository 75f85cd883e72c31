// SPDX-License-Identifier: GPL-3.0-or-later
// smtp.log written off the window's thread: every write(2) of the log is made on another
// thread, no reply is judged (and so no command sent) before the log holds everything shown
// before it, a message's data waits while the log's worker is behind and the log then holds
// the data whole and in order, and a write that fails in the middle still gives the box while
// the mail goes.
#include "files/OutboxListing.h"
#include "outbox/OutboxReader.h"
#include "smtp/SmtpLog.h"
#include "smtp/SmtpSession.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "support/WriteInterposer.h"
#include "window/SmtpLogFeed.h"
#include "window/StatusBox.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// The writes made to one file, named by its path, counted by the thread that made them.
WritesByThread writes;
char watchedFile[4096] = { 0 };

void counted(int fd)
{
    char target[4096];
    if (!writes.watching.load() || !descriptorPath(fd, target))
        return;
    if (::strcmp(target, watchedFile) != 0)
        return;
    writes.count();
}

} // namespace

void tandemlark::test::writeCalled(int fd)
{
    counted(fd);
}

namespace {

// A disk that takes nothing while closed: the worker waits before each write.
class Gate {
public:
    int pass()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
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

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
};

const QByteArray fileA = "From: a@example.com\r\nTo: b@example.org\r\n\r\nhello\r\n";

// The window's wiring without the window: the status box feeds the log, the session waits for
// it, and a log that cannot be appended to is reported with the window's words.
struct Harness {
    Harness()
        : reader(listing)
        , log(listing)
        , session(connection, text3, boxes, reader)
    {
        feedSmtpLog(text3, log);
        session.setLog(&log);
        QObject::connect(&log, &SmtpLog::appendFailed, &session, [this](const FileError &e) {
            session.reportFailure(
                QStringLiteral("The SMTP log could not be written: %1").arg(e.description));
        });
    }
    ~Harness() { log.setWriteGate({}); }

    void put(const QByteArray &bytes)
    {
        QFile file(outbox.filePath(QStringLiteral("a.eml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        QVERIFY(!listing.setPath(outbox.path()));
    }
    QByteArray logFile() const
    {
        QFile file(outbox.filePath(SmtpLog::fileName));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString logPath() const { return outbox.filePath(SmtpLog::fileName); }
    // The event loop turns until the log's worker has written everything and told of it, and
    // the session has done what its news called for.
    bool settle()
    {
        return QTest::qWaitFor(
            [this] {
                return log.holdsEverything() && !session.waitsForLog() && !connection.readingHeld
                    && !session.waitsForData();
            },
            30'000);
    }

    QTemporaryDir outbox;
    OutboxListing listing;
    OutboxReader reader;
    StatusBox text3;
    SmtpLog log;
    FakeConnection connection;
    RecordingBoxes boxes;
    SmtpSession session;
};

} // namespace

class LogWriterTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { writes.windowThread = std::this_thread::get_id(); }
    void logWrites_neverOnTheWindowThread();
    void slowLog_noReplyJudgedBeforeTheLogHoldsWhatCameBefore();
    void slowLog_dataWaitsAtTheBound_logHoldsItWholeInOrder();
    void writeFailsInTheMiddle_boxAndTheMailStillGoes();
};

// A whole session with a message of a few megabytes: every write of smtp.log is made on
// another thread than the window's, and the log holds the whole exchange.
void LogWriterTest::logWrites_neverOnTheWindowThread()
{
    Harness h;
    QByteArray body;
    while (body.size() < 3 * 1024 * 1024)
        body += "a line of the message's text, long enough to fill a piece quickly\r\n";
    h.put("From: a@example.com\r\nTo: b@example.org\r\n\r\n" + body);
    const QByteArray path = QFile::encodeName(h.logPath());
    ::strcpy(watchedFile, path.constData());
    writes.start();
    h.session.SendMail(QStringLiteral("smtp.test"));
    for (const QByteArray reply : { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
             "354 go\r\n", "250 queued\r\n", "221 bye\r\n" }) {
        h.connection.serverSends(reply);
        QVERIFY(h.settle());
    }
    QVERIFY(!h.session.isActive());
    h.log.settleWrites();
    QTRY_VERIFY(!h.log.isOpen());
    h.log.settleWrites(); // the close, too
    writes.watching = false;
    QCOMPARE(writes.onWindowThread.load(), 0);
    QVERIFY(writes.elsewhere.load() > 0); // the counting works: the worker's writes were seen
    const QByteArray logged = h.logFile();
    QVERIFY(logged.startsWith("220 ready\r\n\r\nHELO [127.0.0.1]\r\n\r\n250 hello\r\n\r\n"));
    QVERIFY(logged.contains(body));
    QVERIFY(logged.endsWith("250 queued\r\n\r\nQUIT\r\n\r\n221 bye\r\n\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
}

// The log's disk takes nothing: a reply that comes is not judged, so no command goes out,
// and what the server sent stays in the connection, until the log holds everything shown
// before it. Once the disk goes on, each reply is judged with the log holding what came
// before it.
void LogWriterTest::slowLog_noReplyJudgedBeforeTheLogHoldsWhatCameBefore()
{
    Harness h;
    Gate gate;
    h.log.setWriteGate([&gate](qint64) { return gate.pass(); });
    h.put(fileA);
    gate.setOpen(false);
    h.session.SendMail(QStringLiteral("smtp.test"));
    h.connection.serverSends("220 ready\r\n");
    QTest::qWait(20); // the turn ends: what was shown goes to the worker, which waits
    h.connection.serverSends("250 hello\r\n");
    h.connection.serverSends("250 sender ok\r\n");
    QTest::qWait(50); // the event loop turns: nothing the log has not told of moves on
    QVERIFY(!h.connection.wire.contains("MAIL"));
    QVERIFY(h.connection.readingHeld);
    QCOMPARE(h.connection.takenWhileHeld, 0);
    QVERIFY(!h.log.holdsEverything());
    QCOMPARE(h.logFile(), QByteArray());

    gate.setOpen(true);
    QVERIFY(h.settle());
    QCOMPARE(h.session.smtpState(), qint32(SmtpSession::AwaitingRcptReply));
    QCOMPARE(h.connection.wire,
        QByteArray("HELO [127.0.0.1]\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.org>\r\n"));
    QCOMPARE(h.logFile(),
        QByteArray("220 ready\r\n\r\nHELO [127.0.0.1]\r\n\r\n250 hello\r\n\r\nMAIL "
                   "FROM:<a@example.com>\r\n\r\n250 sender ok\r\n\r\nRCPT "
                   "TO:<b@example.org>\r\n\r\n"));
    QCOMPARE(h.connection.takenWhileHeld, 0);
    QVERIFY(h.boxes.boxes.isEmpty());
}

// While the log's worker is its bound behind, the message's data waits: what goes on the
// wire stays within the bound and the connection's queue. Once the disk goes on, the rest
// goes, and the log holds the data whole and in order, as it went out.
void LogWriterTest::slowLog_dataWaitsAtTheBound_logHoldsItWholeInOrder()
{
    Harness h;
    Gate gate;
    h.log.setWriteGate([&gate](qint64) { return gate.pass(); });
    QByteArray body;
    for (int line = 0; body.size() < 3 * SmtpLog::backlogLimit; ++line)
        body += "line " + QByteArray::number(line) + " of the message\r\n";
    h.put("From: a@example.com\r\nTo: b@example.org\r\n\r\n" + body);
    h.session.SendMail(QStringLiteral("smtp.test"));
    for (const QByteArray reply :
        { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n" }) {
        h.connection.serverSends(reply);
        QVERIFY(h.settle());
    }
    gate.setOpen(false);
    h.connection.serverSends("354 go\r\n");
    QVERIFY(QTest::qWaitFor([&h] { return h.log.isBehind(); }, 30'000));
    QTest::qWait(50); // the event loop turns: the data does not go on while the log is behind
    const qsizetype sentWhileBehind = h.connection.wire.size();
    QTest::qWait(50);
    QCOMPARE(h.connection.wire.size(), sentWhileBehind);
    QVERIFY(sentWhileBehind < body.size());
    QVERIFY(sentWhileBehind
        <= SmtpLog::backlogLimit + SmtpSession::turnLimit + SmtpSession::sendQueueLimit);

    gate.setOpen(true);
    QVERIFY(QTest::qWaitFor([&h] { return h.connection.wire.endsWith("\r\n.\r\n"); }, 30'000));
    h.connection.serverSends("250 queued\r\n");
    QVERIFY(h.settle());
    QVERIFY(h.connection.wire.endsWith("\r\n.\r\nQUIT\r\n"));
    h.log.settleWrites();
    // The data in the log as it went on the wire: after the reply 354 and before the next.
    const QByteArray wire = h.connection.wire;
    const qsizetype wireFrom = wire.indexOf("DATA\r\n") + 6;
    const QByteArray sent = wire.mid(wireFrom, wire.size() - wireFrom - 6); // without QUIT
    QVERIFY(sent.contains(body));
    QVERIFY(sent.endsWith("\r\n.\r\n"));
    const QByteArray logged = h.logFile();
    QVERIFY(logged.contains("354 go\r\n\r\n" + sent + "\r\n250 queued\r\n\r\nQUIT\r\n"));
    QVERIFY(h.boxes.boxes.isEmpty());
}

// The third write of the log fails (an I/O error): one box with the window's words and the
// system's, and the session goes on: the message is delivered, and the log takes the
// entries after the failure in a file opened anew.
void LogWriterTest::writeFailsInTheMiddle_boxAndTheMailStillGoes()
{
    Harness h;
    std::atomic<int> writes { 0 };
    h.log.setWriteGate([&writes](qint64) { return ++writes == 3 ? EIO : 0; });
    h.put(fileA);
    h.session.SendMail(QStringLiteral("smtp.test"));
    for (const QByteArray reply : { "220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
             "354 go\r\n", "250 queued\r\n", "221 bye\r\n" }) {
        h.connection.serverSends(reply);
        QVERIFY(h.settle());
    }
    QVERIFY(!h.session.isActive());
    QVERIFY(h.connection.wire.contains("\r\n.\r\nQUIT\r\n"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("The SMTP log could not be written: %1")
            .arg(FileError::fromErrno(EIO, h.logPath()).description));
    h.log.settleWrites();
    QVERIFY(h.logFile().endsWith("221 bye\r\n\r\n"));
}

QTEST_MAIN(LogWriterTest)
#include "tst_logwriter.moc"
