// SPDX-License-Identifier: GPL-3.0-or-later
// smtp.log on its own: a new log is private to the user, an existing one keeps its mode, the
// file stays open while entries keep coming, the entries of one turn of the event loop are in
// the file in one write by the end of the turn, and an entry stays whole in the file where it
// began.
#include "feedback/StatusSink.h"
#include "files/OutboxListing.h"
#include "outbox/OutboxReader.h"
#include "smtp/SmtpLog.h"
#include "smtp/SmtpSession.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "support/WriteInterposer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <QCoreApplication>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;

namespace {

// The writes made to one file (its inode), counted by the write wrappers of
// support/WriteInterposer.h.
std::atomic<ino_t> watchedInode { 0 };
std::atomic<int> writesToWatched { 0 };

void counted(int fd)
{
    struct stat info { };
    if (watchedInode != 0 && ::fstat(fd, &info) == 0 && info.st_ino == watchedInode)
        ++writesToWatched;
}

} // namespace

void tandemlark::test::writeCalled(int fd)
{
    counted(fd);
}

namespace {

QByteArray contents(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

ino_t inodeOf(const QString &path)
{
    struct stat status { };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// Shows a session's texts in smtp.log as the window's status box does: each change an entry,
// written when the session commits. Before every command, what the log file holds is kept.
class LoggingStatus final : public tandemlark::StatusSink {
public:
    LoggingStatus(tandemlark::SmtpLog &log, QString path)
        : m_log(log)
        , m_path(std::move(path))
    {
    }
    void setText(const QByteArray &text) override
    {
        if (!text.startsWith("2") && !text.startsWith("3"))
            inFileAtCommand.push_back({ text, contents(m_path) });
        m_log.append(text);
    }
    void beginText(QByteArrayView piece) override { m_log.beginEntry(piece); }
    void appendText(QByteArrayView piece) override { m_log.continueEntry(piece); }
    void endText() override { m_log.endEntry(); }
    void commit() override { m_log.flush(); }

    QList<QPair<QByteArray, QByteArray>> inFileAtCommand; // the command, the log's bytes then

private:
    tandemlark::SmtpLog &m_log;
    const QString m_path;
};

// The rest of this turn of the event loop, and the start of the next.
void nextTurn()
{
    QCoreApplication::processEvents();
}

// Descriptors of this process open on path, as the system lists them.
int descriptorsOn(const QString &path)
{
    const QString wanted = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == wanted)
            ++count;
    }
    return count;
}

mode_t modeOf(const QString &path)
{
    struct stat status { };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777
                                                                     : mode_t(-1);
}

// Restores the process's umask when the test is done.
struct Umask {
    explicit Umask(mode_t mask)
        : old(::umask(mask))
    {
    }
    ~Umask() { ::umask(old); }
    mode_t old;
};

} // namespace

class SmtpLogTest : public QObject {
    Q_OBJECT
private slots:
    void newLog_isPrivateToTheUser();
    void existingLog_keepsItsMode();
    void keptOpenWhileEntriesCome_closedWhenIdle();
    void entriesOfATurn_inOneWriteByItsEnd();
    void committed_inTheFileAtOnce();
    void entryInPieces_stalledAndRotated_staysWholeInItsFile();
    void repliesInOneRead_eachCommandsReplyInTheFileBeforeTheNextIsJudged();
    void renamedOrDeletedWhileOpen_nextEntryInANewLog_data();
    void renamedOrDeletedWhileOpen_nextEntryInANewLog();
};

void SmtpLogTest::newLog_isPrivateToTheUser()
{
    const Umask umask(022);
    QTemporaryDir outbox;
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    SmtpLog log(listing);
    log.append("220 ready\r\n");
    QCOMPARE(modeOf(outbox.filePath(SmtpLog::fileName)), mode_t(0600));
}

void SmtpLogTest::existingLog_keepsItsMode()
{
    const Umask umask(0);
    QTemporaryDir outbox;
    const QString path = outbox.filePath(SmtpLog::fileName);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier\r\n");
    }
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    SmtpLog log(listing);
    log.append("220 ready\r\n");
    nextTurn();
    log.settleWrites();
    QCOMPARE(modeOf(path), mode_t(0640));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("earlier\r\n220 ready\r\n\r\n"));
}

void SmtpLogTest::keptOpenWhileEntriesCome_closedWhenIdle()
{
    QTemporaryDir outbox;
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    SmtpLog log(listing);
    const QString path = outbox.filePath(SmtpLog::fileName);
    QByteArray expected;
    for (int entry = 0; entry < 5; ++entry) {
        const QByteArray text = "250 entry " + QByteArray::number(entry) + "\r\n";
        log.append(text);
        expected += text + "\r\n";
        nextTurn();
        log.settleWrites(); // the log's worker has written what the turn handed it
        QCOMPARE(contents(path), expected); // in the file once the turn is over
        QTest::qWait(20); // the event loop turns between entries, as between replies
        QCOMPARE(descriptorsOn(path), 1);
    }
    QElapsedTimer idle;
    idle.start();
    QTRY_COMPARE_WITH_TIMEOUT(descriptorsOn(path), 0, 5000);
    QVERIFY(idle.elapsed() >= SmtpLog::idleCloseMs / 2);
}

void SmtpLogTest::renamedOrDeletedWhileOpen_nextEntryInANewLog_data()
{
    QTest::addColumn<bool>("deleted");
    QTest::newRow("renamed") << false;
    QTest::newRow("deleted") << true;
}

// The entries of a session go to the file the path names when each is made; a text written
// in pieces stays in the file where it began.
void SmtpLogTest::renamedOrDeletedWhileOpen_nextEntryInANewLog()
{
    QFETCH(bool, deleted);
    QTemporaryDir outbox;
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    SmtpLog log(listing);
    const QString path = outbox.filePath(SmtpLog::fileName);
    const QString moved = outbox.filePath(QStringLiteral("old.log"));
    log.append("220 ready\r\n");
    log.beginEntry("From: a\r\n");
    QTest::qWait(20);
    log.settleWrites();
    QVERIFY(deleted ? QFile::remove(path) : QFile::rename(path, moved));
    log.continueEntry("body\r\n");
    log.endEntry();
    QTest::qWait(20);
    log.append("250 ok\r\n");
    nextTurn();
    log.settleWrites();
    QCOMPARE(contents(path), QByteArray("250 ok\r\n\r\n"));
    if (!deleted)
        QCOMPARE(contents(moved), QByteArray("220 ready\r\n\r\nFrom: a\r\nbody\r\n\r\n"));
}

// A reply, the command that answers it and a message's data, shown in one turn: nothing in the
// file until the turn is over, then all of it, in one write.
void SmtpLogTest::entriesOfATurn_inOneWriteByItsEnd()
{
    QTemporaryDir outbox;
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    SmtpLog log(listing);
    const QString path = outbox.filePath(SmtpLog::fileName);
    log.append("220 ready\r\n");
    nextTurn();
    log.settleWrites();
    QByteArray expected = "220 ready\r\n\r\n";
    QCOMPARE(contents(path), expected);

    watchedInode = inodeOf(path);
    writesToWatched = 0;
    log.append("354 go ahead\r\n");
    log.beginEntry("From: a\r\n");
    log.continueEntry("\r\nbody\r\n");
    log.continueEntry("\r\n.\r\n");
    log.endEntry();
    log.append("250 OK\r\n");
    log.append("QUIT\r\n");
    QCOMPARE(contents(path), expected);
    QCOMPARE(writesToWatched.load(), 0);
    nextTurn();
    log.settleWrites();
    expected += "354 go ahead\r\n\r\nFrom: a\r\n\r\nbody\r\n\r\n.\r\n\r\n"
                "250 OK\r\n\r\nQUIT\r\n\r\n";
    QCOMPARE(contents(path), expected);
    QCOMPARE(writesToWatched.load(), 1);

    // A piece of data too large to hold goes out at once, with what was held before it.
    writesToWatched = 0;
    const QByteArray large(SmtpLog::heldLimit + 1, 'x');
    log.append("354 go ahead\r\n");
    log.beginEntry(large);
    log.settleWrites(); // handed to the worker at once, without waiting for the turn's end
    QCOMPARE(writesToWatched.load(), 1);
    QCOMPARE(contents(path), expected + "354 go ahead\r\n\r\n" + large);
    watchedInode = 0;
}

// What the session commits (before it judges the next reply) is in the file at once.
void SmtpLogTest::committed_inTheFileAtOnce()
{
    QTemporaryDir outbox;
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    SmtpLog log(listing);
    const QString path = outbox.filePath(SmtpLog::fileName);
    log.append("220 ready\r\n");
    log.append("HELO [127.0.0.1]\r\n");
    log.flush();
    log.settleWrites(); // the worker has written what the commit handed it
    QCOMPARE(contents(path), QByteArray("220 ready\r\n\r\nHELO [127.0.0.1]\r\n\r\n"));
}

// A server that stalls in the middle of a message's data for longer than the log stays open
// when idle, while the log is rotated (renamed, a new smtp.log made): the rest of the entry
// goes to the file where it began, which stays open until the entry ends; the new file begins
// with the next entry, never in the middle of one.
void SmtpLogTest::entryInPieces_stalledAndRotated_staysWholeInItsFile()
{
    QTemporaryDir outbox;
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    SmtpLog log(listing);
    const QString path = outbox.filePath(SmtpLog::fileName);
    const QString rotated = outbox.filePath(QStringLiteral("smtp.log.1"));
    log.append("354 go ahead\r\n");
    log.beginEntry("From: a\r\n\r\n");
    log.continueEntry("first half\r\n");
    nextTurn();
    log.settleWrites();
    QVERIFY(QFile::rename(path, rotated));
    {
        QFile fresh(path); // as a rotation leaves it: a new, empty log
        QVERIFY(fresh.open(QIODevice::WriteOnly));
    }
    // Well past the idle close, with the entry unfinished.
    QTest::qWait(3 * SmtpLog::idleCloseMs);
    QVERIFY(log.isOpen());
    log.continueEntry("second half\r\n\r\n.\r\n");
    log.endEntry();
    nextTurn();
    QTest::qWait(20);
    log.append("250 OK\r\n");
    nextTurn();
    log.settleWrites();
    QCOMPARE(contents(rotated),
        QByteArray("354 go ahead\r\n\r\nFrom: a\r\n\r\nfirst half\r\nsecond half\r\n\r\n.\r\n"
                   "\r\n"));
    QCOMPARE(contents(path), QByteArray("250 OK\r\n\r\n"));
    // Once idle, with no entry under way, the log closes.
    QTRY_COMPARE_WITH_TIMEOUT(descriptorsOn(path) + descriptorsOn(rotated), 0, 5000);
    QVERIFY(!log.isOpen());
}

// Two replies that come in one read are judged one after the other in one turn of the event
// loop: before the second is judged, the first and the command it led to are in the file; all
// of the turn's entries are there once the session's handler is done, in the order shown.
void SmtpLogTest::repliesInOneRead_eachCommandsReplyInTheFileBeforeTheNextIsJudged()
{
    using namespace tandemlark::test;
    QTemporaryDir outbox;
    QVERIFY(outbox.isValid());
    {
        QFile file(outbox.filePath(QStringLiteral("a.eml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("From: a@example.com\r\nTo: b@example.org\r\n\r\nhello\r\n");
    }
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    SmtpLog log(listing);
    const QString path = outbox.filePath(SmtpLog::fileName);
    LoggingStatus status(log, path);
    FakeConnection connection;
    RecordingBoxes boxes;
    SmtpSession session(connection, status, boxes, reader);
    // As the window wires it; each event is handled whole, the log's news included.
    session.setLog(&log);
    connection.afterDelivery = [&log] { log.settleWrites(); };

    session.SendMail(QStringLiteral("smtp.test"));
    connection.serverSends("220 ready\r\n");
    connection.serverSends("250 hello\r\n250 sender ok\r\n");
    QCOMPARE(session.smtpState(), qint32(SmtpSession::AwaitingRcptReply));
    const QByteArray afterHello = "220 ready\r\n\r\nHELO [127.0.0.1]\r\n\r\n";
    const QByteArray afterMail = afterHello + "250 hello\r\n\r\nMAIL FROM:<a@example.com>\r\n\r\n";
    // A reply and the command it leads to go out together; what came before the reply being
    // judged is in the file, the second reply of the read included once its turn comes.
    QCOMPARE(status.inFileAtCommand,
        (QList<QPair<QByteArray, QByteArray>> {
            { "HELO [127.0.0.1]\r\n", "" },
            { "MAIL FROM:<a@example.com>\r\n", afterHello },
            { "RCPT TO:<b@example.org>\r\n", afterMail },
        }));
    QCOMPARE(contents(path), afterMail + "250 sender ok\r\n\r\nRCPT TO:<b@example.org>\r\n\r\n");
    QVERIFY(boxes.boxes.isEmpty());
}

QTEST_GUILESS_MAIN(SmtpLogTest)
#include "tst_smtplog.moc"
