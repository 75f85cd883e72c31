// SPDX-License-Identifier: GPL-3.0-or-later
// smtp.log on its own: a new log is private to the user, an existing one keeps its mode, and
// the file stays open while entries keep coming, every entry in the file as soon as it is made.
#include "files/OutboxListing.h"
#include "smtp/SmtpLog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace tandemlark;

namespace {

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
        {
            QFile file(path); // in the file before anything else happens
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), expected);
        }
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
    QVERIFY(deleted ? QFile::remove(path) : QFile::rename(path, moved));
    log.continueEntry("body\r\n");
    log.endEntry();
    QTest::qWait(20);
    log.append("250 ok\r\n");
    const auto contents = [](const QString &name) {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    };
    QCOMPARE(contents(path), QByteArray("250 ok\r\n\r\n"));
    if (!deleted)
        QCOMPARE(contents(moved), QByteArray("220 ready\r\n\r\nFrom: a\r\nbody\r\n\r\n"));
}

QTEST_GUILESS_MAIN(SmtpLogTest)
#include "tst_smtplog.moc"
