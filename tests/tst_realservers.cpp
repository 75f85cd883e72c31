// SPDX-License-Identifier: GPL-3.0-or-later
// Get Mail and Send Mail through the real window and the real socket, against a private
// Dovecot and a private SMTP server on loopback.
#include "files/InboxLocation.h"
#include "support/Dovecot.h"
#include "support/EventLoopProbe.h"
#include "support/OutboxFiles.h"
#include "support/ProcessMemory.h"
#include "support/SmtpSink.h"
#include "support/TestWindow.h"
#include "window/Form1.h"
#include "window/StatusBox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// The bodies differ in what they put at risk: lines that start with a dot, which POP3 doubles on
// the wire, a byte (\xff) that is not valid UTF-8, one line of 20,000 characters, and no body at
// all. Line ends are LF here, and the expected files are built with CR LF. Other tests take the
// first two entries by index, so those must stay.
const QList<QByteArray> mailbox = {
    "From: a@example.com\nTo: tester@example.org\nSubject: plain\n\nHello.\n",
    "From: b@example.com\nTo: tester@example.org\nSubject: dots\n\n.\n..\n.leading dot\nend\n",
    "From: c@example.com\nTo: tester@example.org\nSubject: =?utf-8?q?8bit?=\n"
    "Content-Type: text/plain; charset=utf-8\n\n\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xff\n",
    "From: d@example.com\nTo: tester@example.org\nSubject: long\n\n" + QByteArray(20000, 'L')
        + "\n",
    "From: e@example.com\nTo: tester@example.org\nSubject: empty body\n\n",
};

// Takes its list by value, so the caller's order stays as it was. Sorting both sides makes a
// comparison independent of the order in which messages were listed or stored.
QByteArrayList sorted(QByteArrayList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// Large enough that holding it would show in the process's memory many times over; it takes
// about ten seconds on loopback.
constexpr qint64 largeMessageSize = qint64(500) * 1000 * 1000;

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default) before reusing it,
// so the pieces that went through grow the process as far; a message held whole would still
// take twice that.
#if defined(__SANITIZE_ADDRESS__)
constexpr double peakGrowthBoundMiB = 320;
#else
// 500,000,000 bytes are about 477 MiB, so this bound leaves room for roughly a thirtieth of the
// message.
constexpr double peakGrowthBoundMiB = 16;
#endif

} // namespace

// One Dovecot and one SMTP sink serve the whole run, while each test builds a window of its own.
// Qt Test calls initTestCase() once and init() before each test, so a test can count on empty
// servers but must deliver whatever it needs itself.
class RealServersTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void getMail_storesEveryMessageAsSentAndEmptiesTheMailbox();
    void getMail_twiceKeepsEveryFile();
    void getMail_ofAnInstalledProgramStoresInThePerUserInbox();
    void getMail_wrongPasswordDeletesNothing();
    void getMail_refusedConnection();
    void getMail_largeMessageStreamsToDisk();
    void sendMail_deliversEachSendableFileOnce();
    void sendMail_lfFileGoesOutInCrLfAndAMailLikeSkippedFileIsNamed();

private:
    Dovecot m_dovecot;
    SmtpSink m_sink;
};

// start() hands back an error text, empty on success, which becomes the failure message. When
// initTestCase() fails, Qt Test runs none of the tests.
void RealServersTest::initTestCase()
{
    const QString dovecot = m_dovecot.start();
    QVERIFY2(dovecot.isEmpty(), qPrintable(dovecot));
    const QString sink = m_sink.start();
    QVERIFY2(sink.isEmpty(), qPrintable(sink));
}

// The tests compare exact message counts and index into the sink's list, so anything left by the
// test before would break them.
void RealServersTest::init()
{
    m_dovecot.clearMailbox();
    m_sink.clear();
}

void RealServersTest::getMail_storesEveryMessageAsSentAndEmptiesTheMailbox()
{
    QVERIFY(m_dovecot.deliver(mailbox));
    TestWindow window(m_dovecot.port(), m_sink.port());
    window.logIn(Dovecot::user, Dovecot::password);
    QTest::mouseClick(window.control<QPushButton>("cmdGetMail"), Qt::LeftButton);
    // Checked before any waiting: the session must have begun by the time the click returns.
    QVERIFY(window.form->pop3().isActive());
    QVERIFY(window.waitForPop3());

    // A stored file holds the message in CR LF and one more CR LF at the end: "Hello.\n" is
    // expected as "Hello.\r\n\r\n".
    QList<QByteArray> expected;
    for (const QByteArray &message : mailbox)
        expected.push_back(withCrLf(message) + "\r\n");
    QCOMPARE(sorted(window.storedMessages()), sorted(expected));
    // A full run ends in state 6; the tests below expect 2 after a refused password and 0 after a
    // refused connection.
    QCOMPARE(window.form->pop3().popState(), qint32(6));
    QVERIFY(window.boxes.boxes.isEmpty());
    // POP3 removes messages marked by DELE only when the session ends with QUIT, so the count is
    // polled instead of being read once.
    QTRY_COMPARE(m_dovecot.messageCount(), 0);
    for (int n = 1; n <= int(mailbox.size()); ++n)
        QVERIFY(QFile::exists(window.form->inbox().InboxPath(QStringLiteral("%1.eml").arg(n))));
}

// Each round delivers one message into an empty mailbox, so both are number 1 to the server. The
// second must not overwrite 1.eml and is stored as 1-2.eml.
void RealServersTest::getMail_twiceKeepsEveryFile()
{
    TestWindow window(m_dovecot.port(), m_sink.port());
    window.logIn(Dovecot::user, Dovecot::password);
    for (int round = 0; round < 2; ++round) {
        QVERIFY(m_dovecot.deliver({ mailbox[round] }));
        window.clickGetMail();
        QVERIFY(window.waitForPop3());
        // The next round may start only when the mailbox is empty; otherwise the first message
        // could be fetched again.
        QTRY_COMPARE(m_dovecot.messageCount(), 0);
    }
    QCOMPARE(sorted(window.storedMessages()),
        sorted({ withCrLf(mailbox[0]) + "\r\n", withCrLf(mailbox[1]) + "\r\n" }));
    QVERIFY(QFile::exists(window.form->inbox().InboxPath(QStringLiteral("1-2.eml"))));
}

// A program in a bin folder, as the package installs it: the window gets the folder that the
// start-up chooses, and the mail goes to the per-user inbox, none beside the program.
void RealServersTest::getMail_ofAnInstalledProgramStoresInThePerUserInbox()
{
    QTemporaryDir work;
    // Only the program folder is created here. The data folder is just a path, so storing the mail
    // has to bring it into being.
    const QString program = work.filePath(QStringLiteral("usr/bin"));
    QVERIFY(QDir().mkpath(program));
    const QString data = work.filePath(QStringLiteral("home/.local/share"));
    QVERIFY(m_dovecot.deliver({ mailbox[0], mailbox[1] }));
    TestWindow window(
        m_dovecot.port(), m_sink.port(), InboxLocation::folderHoldingInbox(program, data));
    window.logIn(Dovecot::user, Dovecot::password);
    window.clickGetMail();
    QVERIFY(window.waitForPop3());
    // value(0) gives a default box for an empty list, so building the failure text is harmless
    // when no box was shown.
    QVERIFY2(window.boxes.boxes.isEmpty(), qPrintable(window.boxes.boxes.value(0).text));
    QTRY_COMPARE(m_dovecot.messageCount(), 0);

    const QString inbox = data + QStringLiteral("/tandemlark/Inbox");
    QCOMPARE(QDir(inbox).entryList(QDir::Files, QDir::Name),
        QStringList({ "1.eml", "2.eml", "about.eml" }));
    QByteArrayList stored;
    // The two messages are read by name, which keeps about.eml out of the comparison.
    for (const char *name : { "1.eml", "2.eml" }) {
        QFile file(inbox + u'/' + QLatin1String(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        stored << file.readAll();
    }
    QCOMPARE(
        sorted(stored), sorted({ withCrLf(mailbox[0]) + "\r\n", withCrLf(mailbox[1]) + "\r\n" }));
    // AllEntries takes in folders as well as files, so an inbox folder made beside the program
    // would fail this too.
    QCOMPARE(QDir(program).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void RealServersTest::getMail_wrongPasswordDeletesNothing()
{
    QVERIFY(m_dovecot.deliver(mailbox.mid(0, 2)));
    TestWindow window(m_dovecot.port(), m_sink.port());
    window.logIn(Dovecot::user, QStringLiteral("wrong"));
    window.clickGetMail();
    QVERIFY(window.waitForPop3());
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].title, QStringLiteral("POP3 Error"));
    // The box has to carry the server's own -ERR reply after the prefix.
    QVERIFY(window.boxes.boxes[0].text.startsWith(QLatin1String("POP3 Error: -ERR")));
    QCOMPARE(window.form->pop3().popState(), qint32(2));
    QVERIFY(window.storedMessages().isEmpty());
    QCOMPARE(m_dovecot.messageCount(), 2);
}

void RealServersTest::getMail_refusedConnection()
{
    // Nothing is meant to listen on this port, so loopback refuses the connection at once.
    TestWindow window(freeLoopbackPort(), m_sink.port());
    window.logIn(Dovecot::user, Dovecot::password);
    window.clickGetMail();
    QTRY_COMPARE_WITH_TIMEOUT(window.boxes.boxes.size(), 1, 10000);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Critical);
    // 10061 is Winsock's number for a refused connection; the box shows it on this platform too.
    QVERIFY(window.boxes.boxes[0].text.startsWith(QLatin1String("Winsock Error: #10061\r\n")));
    // The prefix with its line break is 23 characters long, so more than 25 means that some
    // description follows the number.
    QVERIFY(window.boxes.boxes[0].text.size() > 25);
    QCOMPARE(window.form->pop3().popState(), qint32(0));
}

// A message far larger than the program's memory bound goes straight to disk: stored byte for
// byte, the process's peak memory hardly above where it started, and the window's event
// loop turning all the while.
void RealServersTest::getMail_largeMessageStreamsToDisk()
{
    QByteArray wanted;
    // The message is written straight into the file, and the callback returns the digest through
    // wanted. An empty digest means that writing failed, which makes the delivery fail as well.
    QVERIFY(m_dovecot.deliverWritten([&](QFile &file) {
        wanted = writeLargeMessage(file, largeMessageSize);
        return !wanted.isEmpty();
    }));
    TestWindow window(m_dovecot.port(), m_sink.port());
    window.logIn(Dovecot::user, Dovecot::password);
    // Events left from building the window are handled first, and the peak is reset before the
    // start is read, so that the growth covers the transfer alone. A start of 60 MiB and a peak of
    // 70 give 10.
    QCoreApplication::processEvents();
    resetPeakMemory();
    const double startMiB = currentMemoryMiB();
    EventLoopProbe probe;
    probe.start();
    window.clickGetMail();
    QVERIFY(window.waitForPop3(240'000));
    probe.stop();
    // Read before the checks below, so that digesting the stored file cannot add to the peak.
    const double growthMiB = peakMemoryMiB() - startMiB;

    QVERIFY(window.boxes.boxes.isEmpty());
    QCOMPARE(window.storedNames(), QStringList({ "1.eml" }));
    QVERIFY(window.strayFiles().isEmpty());
    QCOMPARE(digestOfFile(window.form->inbox().InboxPath(QStringLiteral("1.eml"))), wanted);
    QTRY_COMPARE(m_dovecot.messageCount(), 0);
    qInfo("%.0f MB: peak memory %.1f MiB over the start, longest event-loop pause %.1f ms, "
          "most work between two turns %.1f ms",
        double(largeMessageSize) / 1e6, growthMiB, probe.longestGapMs(), probe.longestBusyMs());
    QVERIFY2(growthMiB <= peakGrowthBoundMiB, qPrintable(QString::number(growthMiB)));
    // Only the work between two turns has a bound; the longest pause is printed but not judged.
    QVERIFY2(probe.longestBusyMs() <= EventLoopProbe::busyBoundMs,
        qPrintable(QString::number(probe.longestBusyMs())));
}

void RealServersTest::sendMail_deliversEachSendableFileOnce()
{
    QTemporaryDir outbox;
    // The checks pair received[0] to received[2] with the first three entries, so the numbered
    // names and the order of this list must stay in step. The fifth has both From and To, and is
    // left out for its .md name.
    const QList<QPair<const char *, QByteArray>> files = {
        { "1-plain.eml",
            "From: Alice <alice@example.com>\r\nTo: bob@example.org\r\nSubject: hi\r\n\r\nHello "
            "Bob\r\n" },
        { "2-dots.txt",
            "From: carol@example.com\r\nTo: \"Dave D.\" "
            "<dave@example.org>\r\n\r\n.\r\n..\r\n.x\r\nend" },
        { "3-8bit.eml",
            "From: eve@example.com\r\nTo: frank@example.org\r\n\r\n\xc3\xa9t\xc3\xa9 \xff\r\n" },
        { "4-not-sendable.eml", "Subject: no sender\r\n\r\nnever sent\r\n" },
        { "5-notes.md", "From: x@example.com\r\nTo: y@example.org\r\n\r\nnot an outbox name\r\n" },
    };
    QVERIFY(writeOutboxFiles(outbox.path(), files));
    TestWindow window(m_dovecot.port(), m_sink.port());
    QVERIFY(window.chooseOutbox(outbox.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    // A header block without a From line looks like mail: it is named, the .md file is not.
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].text,
        QStringLiteral("4-not-sendable.eml was not sent: no From line."));
    QCOMPARE(window.form->smtp().smtpState(), qint32(5));

    const QList<SmtpSink::Received> received = m_sink.received();
    QCOMPARE(received.size(), 3);
    QCOMPARE(received[0].mailFrom, QByteArray("alice@example.com"));
    QCOMPARE(received[0].rcptTo, QByteArrayList({ "bob@example.org" }));
    QCOMPARE(received[0].data, files[0].second + "\r\n");
    QCOMPARE(received[1].mailFrom, QByteArray("carol@example.com"));
    QCOMPARE(received[1].rcptTo, QByteArrayList({ "dave@example.org" }));
    // This file ends in "end" without a line break, so the added CR LF is its only one. The dots
    // arrive as they stand in the file.
    QCOMPARE(received[1].data, files[1].second + "\r\n");
    QCOMPARE(received[2].data, files[2].second + "\r\n");

    // The log lies in the outbox folder itself, so the final listing counts 5 + 1 = 6 files.
    QFile log(outbox.filePath(QStringLiteral("smtp.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    QVERIFY(logged.startsWith("220 "));
    QVERIFY(logged.contains("\r\nMAIL FROM:<alice@example.com>\r\n\r\n"));
    // The log shows what went over the wire, with each leading dot doubled: "." as "..", ".." as
    // "..." and ".x" as "..x". The lone dot after them ends the message.
    QVERIFY(logged.contains("\r\n..\r\n...\r\n..x\r\nend\r\n.\r\n\r\n"));
    QVERIFY(logged.endsWith("QUIT\r\n\r\n221 Bye\r\n\r\n"));
    // The outbox itself is untouched.
    QCOMPARE(QDir(outbox.path()).entryList(QDir::Files).size(), files.size() + 1);
}

// Files written with LF line ends, as every editor on Linux writes them, go out with CR LF
// throughout; a file that looks like mail but cannot be sent is named with the reason, and a
// note in the outbox folder is not mentioned.
void RealServersTest::sendMail_lfFileGoesOutInCrLfAndAMailLikeSkippedFileIsNamed()
{
    QTemporaryDir outbox;
    // The first file is LF throughout and has a Bcc; the second mixes both line ends and folds its
    // To header over two lines.
    const QList<QPair<const char *, QByteArray>> files = {
        { "1-lf.eml",
            "From: Lena <lena@example.com>\nTo: mo@example.org\nBcc: nina@example.org\n"
            "Subject: LF\n\nWritten\nwith LF.\n.leading dot\n" },
        { "2-mixed.eml",
            "From: lena@example.com\r\nTo: mo@example.org,\n otto@example.org\n\r\nmixed\r\n" },
        { "3-no-to.eml", "From: lena@example.com\nSubject: no To\n\nnever sent\n" },
        { "4-note.txt", "A note, no mail.\n" },
    };
    QVERIFY(writeOutboxFiles(outbox.path(), files));
    TestWindow window(m_dovecot.port(), m_sink.port());
    QVERIFY(window.chooseOutbox(outbox.path()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QCOMPARE(window.form->smtp().smtpState(), qint32(5));
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].icon, BoxIcon::Exclamation);
    QCOMPARE(window.boxes.boxes[0].text, QStringLiteral("3-no-to.eml was not sent: no To line."));

    const QList<SmtpSink::Received> received = m_sink.received();
    QCOMPARE(received.size(), 2);
    QCOMPARE(received[0].mailFrom, QByteArray("lena@example.com"));
    // The Bcc address becomes a recipient, but its header line is gone from the data compared
    // below.
    QCOMPARE(received[0].rcptTo, QByteArrayList({ "mo@example.org", "nina@example.org" }));
    QCOMPARE(received[0].data,
        QByteArray("From: Lena <lena@example.com>\r\nTo: mo@example.org\r\nSubject: LF\r\n\r\n"
                   "Written\r\nwith LF.\r\n.leading dot\r\n\r\n"));
    // The folded second line of the To header must yield a recipient too.
    QCOMPARE(received[1].rcptTo, QByteArrayList({ "mo@example.org", "otto@example.org" }));
    QCOMPARE(received[1].data,
        QByteArray("From: lena@example.com\r\nTo: mo@example.org,\r\n otto@example.org\r\n\r\n"
                   "mixed\r\n\r\n"));
    // The log holds the exchange only: nothing of the files passed over.
    QFile log(outbox.filePath(QStringLiteral("smtp.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    // The empty line before the closing dot comes from the CR LF added after the file's own last
    // line.
    QVERIFY(logged.contains("\r\nWritten\r\nwith LF.\r\n..leading dot\r\n\r\n.\r\n"));
    // These phrases stand only in the bodies of the third and fourth files, so finding either
    // would mean that a skipped file reached the log.
    QVERIFY(!logged.contains("never sent") && !logged.contains("no mail"));
}

// The tests click real widgets, so they need the application object that QTEST_MAIN sets up.
QTEST_MAIN(RealServersTest)
#include "tst_realservers.moc"
