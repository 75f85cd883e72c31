// SPDX-License-Identifier: GPL-3.0-or-later
// What a Send of many small messages asks of the system on the window's thread, counted by the
// kernel's tracepoints (the whole entry is skipped where they cannot be opened): the outbox
// listing looks up only what the folder does not tell, the reader opens and fstats each file
// once, and over a real loopback socket to the scripted SMTP server (which answers every
// command in one reply and offers no pipelining) each command and each message's data with its
// end is one send(2) made within the handler that sent it, nothing left to the event loop.
#include "files/OutboxListing.h"
#include "outbox/OutboxReader.h"
#include "support/ScriptedServers.h"
#include "support/SmtpSendHarness.h"
#include "support/SystemCallCounter.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dirent.h>
#include <sys/stat.h>

using namespace tandemlark;
using namespace tandemlark::test;

class SendSystemCallsTest : public QObject {
    Q_OBJECT
private slots:
    void getNext_opensAndLooksAtEachFileOnce();
    void listing_looksUpOnlyWhatTheFolderDoesNotTell();
    void plainSend_oneSendACommandAndOneOpenAFile();
};

namespace {

QByteArray sendable(const QByteArray &subject)
{
    return "From: f@x\r\nTo: t@y\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Each file costs the reader one open and one fstat, whatever the listing holds: the status is
// taken from the open descriptor, never by name again.
void SendSystemCallsTest::getNext_opensAndLooksAtEachFileOnce()
{
    QTemporaryDir outbox;
    constexpr int files = 50;
    for (int i = 0; i < files; ++i) {
        QFile file(outbox.filePath(QStringLiteral("%1.eml").arg(i, 3, 10, QLatin1Char('0'))));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(i % 5 == 4 ? QByteArray("no header block") : sendable(QByteArray::number(i)));
    }
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);

    const SystemCallCounter opens(openCalls());
    const SystemCallCounter stats(statusCalls());
    if (!opens.unavailable().isEmpty() || !stats.unavailable().isEmpty())
        QSKIP(
            qPrintable(opens.unavailable().isEmpty() ? stats.unavailable() : opens.unavailable()));
    const qint64 opensBefore = opens.count();
    const qint64 statsBefore = stats.count();
    int sent = 0;
    while (reader.GetNext())
        ++sent;
    const qint64 opened = opens.count() - opensBefore;
    const qint64 looked = stats.count() - statsBefore;
    QCOMPARE(sent, files - files / 5);
    QCOMPARE(opened, qint64(files));
    QCOMPARE(looked, qint64(files));
}

// The listing takes each entry's kind from the folder: only a symbolic link (or an entry of a
// file system that does not give kinds) is looked up, to list what it points to. Regular
// files, a folder, a pipe and a socket cost no stat.
void SendSystemCallsTest::listing_looksUpOnlyWhatTheFolderDoesNotTell()
{
    QTemporaryDir outbox;
    constexpr int files = 100;
    for (int i = 0; i < files; ++i)
        QVERIFY(writeFile(outbox.filePath(QStringLiteral("%1.eml").arg(i)), sendable("listed")));
    QVERIFY(QDir(outbox.path()).mkdir(QStringLiteral("folder.eml")));
    QCOMPARE(
        ::mkfifo(QFile::encodeName(outbox.filePath(QStringLiteral("pipe.eml"))).constData(), 0600),
        0);
    QVERIFY(QFile::link(
        outbox.filePath(QStringLiteral("1.eml")), outbox.filePath(QStringLiteral("link.eml"))));
    QVERIFY(QFile::link(outbox.filePath(QStringLiteral("nowhere")),
        outbox.filePath(QStringLiteral("dangling.eml"))));
    // What this file system leaves to a lookup: its links, and every entry if it gives no kinds.
    qint64 untold = 0;
    DIR *dir = ::opendir(QFile::encodeName(outbox.path()).constData());
    QVERIFY(dir);
    while (const dirent *entry = ::readdir(dir))
        untold
            += entry->d_name[0] != '.' && (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN);
    ::closedir(dir);

    const SystemCallCounter stats(statusCalls());
    if (!stats.unavailable().isEmpty())
        QSKIP(qPrintable(stats.unavailable()));
    OutboxListing listing;
    const qint64 before = stats.count();
    QVERIFY(!listing.setPath(outbox.path()));
    const qint64 looked = stats.count() - before;
    QStringList names;
    for (qsizetype i = 0; i < listing.count(); ++i)
        names << listing.entry(i);
    QCOMPARE(names.size(), files + 1);
    QVERIFY(names.contains(QLatin1String("link.eml"))); // a link to a file, as that file
    for (const char *never : { "dangling.eml", "pipe.eml", "folder.eml" })
        QVERIFY(!names.contains(QLatin1String(never)));
    // The folder itself may be looked at once or twice on the way (its absolute path).
    QVERIFY2(looked <= untold + 2,
        qPrintable(
            QStringLiteral("%1 lookups for %2 entries that need one").arg(looked).arg(untold)));
}

void SendSystemCallsTest::plainSend_oneSendACommandAndOneOpenAFile()
{
    QTemporaryDir outbox;
    constexpr int messages = 40;
    QByteArray body;
    while (body.size() < 4096)
        body += "A line of the message's text, as many as make four kilobytes.\r\n";
    for (int i = 0; i < messages; ++i) {
        QFile file(outbox.filePath(QStringLiteral("%1.eml").arg(i, 3, 10, QLatin1Char('0'))));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("From: ann@example.org\r\nTo: bob@example.org\r\nSubject: "
            + QByteArray::number(i) + "\r\n\r\n" + body);
    }
    ScriptedSmtpServer server;
    SmtpSendHarness send(outbox.path(), server.port());
    QVERIFY(send.listed);
    // A first send does what is done once in a run (Qt's look for accessibility plugins at
    // the status box's first text, say); the second is counted.
    send.session.SendMail(QStringLiteral("127.0.0.1"));
    QTRY_VERIFY_WITH_TIMEOUT(!send.session.isActive(), 60'000);
    server.messages.clear();

    const SystemCallCounter sends({ "sendto", "sendmsg" });
    const SystemCallCounter opens(openCalls());
    if (!sends.unavailable().isEmpty() || !opens.unavailable().isEmpty())
        QSKIP(
            qPrintable(sends.unavailable().isEmpty() ? opens.unavailable() : sends.unavailable()));
    const qint64 sendsBefore = sends.count();
    const qint64 opensBefore = opens.count();
    send.session.SendMail(QStringLiteral("127.0.0.1"));
    QTRY_VERIFY_WITH_TIMEOUT(!send.session.isActive(), 60'000);
    const qint64 sent = sends.count() - sendsBefore;
    const qint64 opened = opens.count() - opensBefore;

    QVERIFY2(send.boxes.boxes.isEmpty(), qPrintable(send.boxes.boxes.value(0).text));
    QCOMPARE(server.messages.size(), messages);
    // HELO, then MAIL FROM, RCPT TO, DATA and the data with its end for each message, then QUIT.
    // The server's own replies go out by write(2), which is not counted here.
    QCOMPARE(sent, qint64(2 + 4 * messages));
    // Each file once, and smtp.log (opened again if it was closed after the first send).
    QVERIFY2(opened <= messages + 1, qPrintable(QString::number(opened)));
}

QTEST_MAIN(SendSystemCallsTest)
#include "tst_sendsyscalls.moc"
