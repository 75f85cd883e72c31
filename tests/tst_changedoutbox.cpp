// SPDX-License-Identifier: GPL-3.0-or-later
// Send Mail of a large outbox file that changes while it is being sent, over a real loopback
// socket to the scripted SMTP server: the server must get the file as it was when its header
// was read, whole, or never the end of its data.
#include "smtp/Transparency.h"
#include "support/ScriptedServers.h"
#include "support/SmtpSendHarness.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// 24 MiB is the lower bound of the message size: largeMessage adds whole lines until this is
// reached, so the result ends a few bytes past it. The offsets in makeChange, up to 16 MiB, have
// to stay below it.
constexpr qsizetype largeSize = 24 * 1024 * 1024;

// Far more than the socket buffers and the session's queue hold, so that when the server has
// taken the first mebibyte of the data, most of the file is still unread.
QByteArray largeMessage(const QByteArray &header, char mark)
{
    // The body depends on the line number and the mark, so two headers of equal length give texts
    // of equal size that differ in each body line. RewrittenSameSize relies on this.
    QByteArray text = header;
    // The last line may overshoot the target. With six-digit line numbers a line has at most 37
    // bytes, so 64 spare bytes avoid a reallocation at the end.
    text.reserve(largeSize + 64);
    for (int line = 0; text.size() < largeSize; ++line) {
        if (line % 97 == 0)
            text += '.'; // stuffed on the wire, so the data differs from the text
        text += "line " + QByteArray::number(line) + " of the large message " + mark + "\r\n";
    }
    return text;
}

const QByteArray originalHeader
    = "From: a@example.com\r\nTo: b@example.org\r\nSubject: large\r\n\r\n";
// The same length, another recipient: a rewrite in place that keeps the size.
const QByteArray rewrittenHeader
    = "From: a@example.com\r\nTo: c@example.org\r\nSubject: large\r\n\r\n";
const QByteArray otherHeader = "From: other@example.net\r\nTo: them@example.net\r\n\r\n";
// Sender and visible recipient match the original, so only the Bcc address tells whether this
// header was used.
const QByteArray blindCopyHeader = "From: a@example.com\r\nTo: b@example.org\r\n"
                                   "Bcc: secret-boss@z.test\r\nSubject: large\r\n\r\n";
const QByteArray nextFile = "From: n@example.com\r\nTo: m@example.org\r\n\r\nthe next file\r\n";

// Two kinds of change: those that write to or resize the existing inode, and those that touch only
// its name, links or mode. A file that is held open keeps its bytes through the second kind, which
// is why the expected outcomes differ.
enum class Change {
    TruncatedShort,
    TruncatedAhead,
    TruncatedToZero,
    Appended,
    RewrittenSameSize,
    OverwrittenInTheMiddle,
    RenamedOver,
    RenamedOverWithBcc,
    Deleted,
    RenamedAway, // as an editor that keeps a backup saves: renamed to "~", a new file written
    HardLinked,
    Chmodded,
    WrittenUnchanged, // its own bytes written again in place
};

enum class When {
    AtMailFrom, // before its reply, so between MAIL FROM and DATA
    AtRcptTo,
    DuringData, // once the server holds the first MiB of the data
};

enum class Outcome {
    Delivered, // the file as it was read, whole
    Reset, // RSET before DATA; the next file goes out
    BrokenOff, // the connection is reset during the data; nothing more is sent
};

// Writes into the existing inode: without O_CREAT a missing file is an error, and no new file
// takes its place. With truncate the old content goes first, so the size passes through 0. A short
// write counts as failure.
bool writeAt(const QString &path, const QByteArray &bytes, qint64 offset, bool truncate = false)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = !truncate || ::ftruncate(fd, 0) == 0;
    ok = ok && ::pwrite(fd, bytes.constData(), size_t(bytes.size()), offset) == bytes.size();
    // close stands on the left so that the descriptor is released even when an earlier step
    // failed.
    return ::close(fd) == 0 && ok;
}

bool resize(const QString &path, qint64 size)
{
    return ::truncate(QFile::encodeName(path).constData(), size) == 0;
}

// Another file renamed over the name, as an editor saves.
bool renameOver(const QString &path, const QByteArray &bytes)
{
    // The replacement lies in the same directory, since rename does not work across file systems.
    const QString replacement = path + QStringLiteral(".new");
    QFile file(replacement);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    // Closing flushes QFile's buffer, so the file is complete before it takes over the name.
    file.close();
    // std::rename replaces an existing target in one step on POSIX, whereas QFile::rename refuses
    // when the target exists.
    return std::rename(
               QFile::encodeName(replacement).constData(), QFile::encodeName(path).constData())
        == 0;
}

// Applies one change and returns whether its system calls worked, so a row cannot go on with a
// file that was left as it was. It expects path to hold exactly the bytes of original, whose size
// places the append and bounds the rewrite.
bool makeChange(Change change, const QString &path, const QByteArray &original)
{
    switch (change) {
    case Change::TruncatedShort:
        // 10 KiB lies far below the 1 MiB that the server holds at the earliest in a DuringData
        // row.
        return resize(path, 10 * 1024);
    case Change::TruncatedAhead: // to a size the data has not reached yet
        return resize(path, 16 * 1024 * 1024);
    case Change::TruncatedToZero:
        return resize(path, 0);
    case Change::Appended:
        // Starts exactly at the old end: the first original.size() bytes stay as they were and
        // only the size and times show the change.
        return writeAt(path, QByteArray(1 << 20, 'x'), original.size());
    case Change::RewrittenSameSize: {
        QByteArray other = largeMessage(rewrittenHeader, 'B').left(original.size());
        return other.size() == original.size() && writeAt(path, other, 0, true);
    }
    case Change::OverwrittenInTheMiddle:
        // Replaces the bytes from 10 to 14 MiB and leaves the size alone. The server holds less
        // than 4 MiB at that moment, so the spot is well ahead of it.
        return writeAt(path, QByteArray(4 << 20, 'y'), 10 * 1024 * 1024);
    case Change::RenamedOver:
        return renameOver(path, largeMessage(otherHeader, 'C'));
    case Change::RenamedOverWithBcc:
        return renameOver(path, largeMessage(blindCopyHeader, 'D'));
    case Change::Deleted:
        return ::unlink(QFile::encodeName(path).constData()) == 0;
    case Change::RenamedAway: {
        const QByteArray name = QFile::encodeName(path);
        if (std::rename(name.constData(), (name + '~').constData()) != 0)
            return false;
        QFile file(path);
        const QByteArray saved = largeMessage(rewrittenHeader, 'E');
        return file.open(QIODevice::WriteOnly) && file.write(saved) == saved.size();
    }
    case Change::HardLinked: {
        const QByteArray name = QFile::encodeName(path);
        // A second link alters the inode's link count and status change time, but neither its
        // bytes nor its modification time. Delivery is expected, so a new change time alone must
        // not count as a change.
        return ::link(name.constData(), (name + ".bak").constData()) == 0;
    }
    case Change::Chmodded:
        // Permissions are checked when a file is opened, so a descriptor that is already open can
        // still read. As with the link, only the status change time moves.
        return ::chmod(QFile::encodeName(path).constData(), 0400) == 0;
    case Change::WrittenUnchanged:
        // The content stays equal, but the write renews the modification time. The rows expect
        // this to be treated like a real change, not to be cleared by comparing bytes.
        return writeAt(path, original.left(1 << 20), 0);
    }
    return false;
}

} // namespace

// These specialise a Qt template and so have to stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(When)
Q_DECLARE_METATYPE(Outcome)

class ChangedOutboxTest : public QObject {
    Q_OBJECT
private slots:
    void fileChangesWhileSent_data();
    void fileChangesWhileSent();
};

// The pattern behind the rows: a write or resize of the inode gives Reset before DATA and
// BrokenOff during it, while a change of name, link or mode gives Delivered at either time. Column
// names must match the QFETCH names in the test.
void ChangedOutboxTest::fileChangesWhileSent_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<When>("when");
    QTest::addColumn<Outcome>("outcome");
    QTest::newRow("truncated before DATA")
        << Change::TruncatedShort << When::AtRcptTo << Outcome::Reset;
    QTest::newRow("rewritten in place before DATA")
        << Change::RewrittenSameSize << When::AtRcptTo << Outcome::Reset;
    // Although the change comes at MAIL FROM, the Reset checks still expect RCPT TO to go out
    // before RSET.
    QTest::newRow("appended to before DATA")
        << Change::Appended << When::AtMailFrom << Outcome::Reset;
    QTest::newRow("renamed over between MAIL FROM and DATA")
        << Change::RenamedOver << When::AtMailFrom << Outcome::Delivered;
    QTest::newRow("renamed over by one with a Bcc between MAIL FROM and DATA")
        << Change::RenamedOverWithBcc << When::AtMailFrom << Outcome::Delivered;
    QTest::newRow("deleted between MAIL FROM and DATA")
        << Change::Deleted << When::AtMailFrom << Outcome::Delivered;
    QTest::newRow("renamed away and saved anew between MAIL FROM and DATA")
        << Change::RenamedAway << When::AtMailFrom << Outcome::Delivered;
    QTest::newRow("hard-linked between MAIL FROM and DATA")
        << Change::HardLinked << When::AtMailFrom << Outcome::Delivered;
    QTest::newRow("permissions changed between RCPT TO and DATA")
        << Change::Chmodded << When::AtRcptTo << Outcome::Delivered;
    QTest::newRow("written with its own bytes before DATA")
        << Change::WrittenUnchanged << When::AtRcptTo << Outcome::Reset;
    QTest::newRow("truncated below what was sent")
        << Change::TruncatedShort << When::DuringData << Outcome::BrokenOff;
    QTest::newRow("truncated ahead of what was sent")
        << Change::TruncatedAhead << When::DuringData << Outcome::BrokenOff;
    QTest::newRow("truncated to nothing")
        << Change::TruncatedToZero << When::DuringData << Outcome::BrokenOff;
    QTest::newRow("appended to") << Change::Appended << When::DuringData << Outcome::BrokenOff;
    QTest::newRow("rewritten in place, same size")
        << Change::RewrittenSameSize << When::DuringData << Outcome::BrokenOff;
    QTest::newRow("overwritten in the middle")
        << Change::OverwrittenInTheMiddle << When::DuringData << Outcome::BrokenOff;
    QTest::newRow("renamed over during the data")
        << Change::RenamedOver << When::DuringData << Outcome::Delivered;
    QTest::newRow("deleted during the data")
        << Change::Deleted << When::DuringData << Outcome::Delivered;
    QTest::newRow("renamed away and saved anew during the data")
        << Change::RenamedAway << When::DuringData << Outcome::Delivered;
    QTest::newRow("hard-linked during the data")
        << Change::HardLinked << When::DuringData << Outcome::Delivered;
    QTest::newRow("permissions changed during the data")
        << Change::Chmodded << When::DuringData << Outcome::Delivered;
    QTest::newRow("written with its own bytes during the data")
        << Change::WrittenUnchanged << When::DuringData << Outcome::BrokenOff;
}

// Sends two files, changes the first at the moment the row names, waits for the session to end and
// then compares what the server received and what the user was told. The second file shows whether
// the session carried on.
void ChangedOutboxTest::fileChangesWhileSent()
{
    QFETCH(Change, change);
    QFETCH(When, when);
    QFETCH(Outcome, outcome);

    QTemporaryDir outbox;
    QVERIFY(outbox.isValid());
    // The checks below expect a-large.eml to be sent before b-next.eml.
    const QString largePath = outbox.filePath(QStringLiteral("a-large.eml"));
    const QByteArray original = largeMessage(originalHeader, 'A');
    // Guards the premise of the test: if the limit grows to the size of this file, the test stops
    // here rather than judging another way of reading.
    QVERIFY(original.size() > OutboxReader::defaultWholeReadLimit);
    {
        // The enclosing block destroys both QFile objects, which flushes and closes them before
        // the harness looks at the directory.
        QFile large(largePath);
        QVERIFY(large.open(QIODevice::WriteOnly));
        QCOMPARE(large.write(original), original.size());
        QFile next(outbox.filePath(QStringLiteral("b-next.eml")));
        QVERIFY(next.open(QIODevice::WriteOnly));
        QCOMPARE(next.write(nextFile), nextFile.size());
    }
    // The wire form, with its leading dots doubled, is needed because the raw bytes of a
    // broken-off transfer are compared with it.
    const QByteArray originalData = smtpData(original);

    ScriptedSmtpServer server;
    // Slowed reads leave time to make a change while most of the data is still to come.
    server.throttleReads(32 * 1024);
    bool changed = false;
    // The address prefix ties the trigger to the large file; the next file uses n@ and m@.
    const QByteArray changeOn = when == When::AtMailFrom ? "MAIL FROM:<a@" : "RCPT TO:<b@";
    if (when != When::DuringData) {
        server.beforeAnswering = [&](const QByteArray &line) {
            // The flag limits the change to one. A failed QVERIFY in here records the failure but
            // leaves just the lambda, so the test method runs on.
            if (!changed && line.startsWith(changeOn)) {
                changed = true;
                QVERIFY(makeChange(change, largePath, original));
            }
        };
    }
    SmtpSendHarness send(outbox.path(), server.port());
    QVERIFY(send.listed);
    SmtpSession &session = send.session;
    const RecordingBoxes &boxes = send.boxes;

    session.SendMail(QStringLiteral("127.0.0.1"));
    if (when == When::DuringData) {
        // Counts the bytes after the first DATA command, whose 6 characters are left out: with
        // DATA at offset 100 and 1130 raw bytes, the result is 1024. Before the command arrives it
        // is 0.
        const auto dataHeld = [&] {
            const qsizetype start = server.raw.indexOf("DATA\r\n");
            return start < 0 ? 0 : server.raw.size() - start - 6;
        };
        QTRY_VERIFY_WITH_TIMEOUT(dataHeld() >= 1024 * 1024, 60'000);
        // The upper bound keeps the 10 MiB and 16 MiB positions in makeChange ahead of the server,
        // with room for what is buffered on the way.
        QVERIFY2(dataHeld() < 4 * 1024 * 1024, "the line is too fast for the test to mean much");
        QVERIFY(makeChange(change, largePath, original));
        changed = true;
    }
    // The moment of the change no longer depends on speed, so the rest of the 24 MiB may flow
    // freely within the timeout. Rows that change before DATA are driven by the hook instead.
    server.throttleReads(0);
    QTRY_VERIFY_WITH_TIMEOUT(!session.isActive(), 60'000);
    // Without this, a Delivered row would pass even if the hook never matched a command.
    QVERIFY(changed);
    QVERIFY(!send.reader.message().textFile); // the session let go of the file
    // Whatever the server still had to read of the connection.
    QTest::qWait(200);

    const qsizetype dataStart = server.raw.indexOf("DATA\r\n");
    const QByteArray sentData = dataStart < 0 ? QByteArray() : server.raw.mid(dataStart + 6);
    // Holds for whichever outcome: the address stands only in the file that replaces the original,
    // so finding it would mean that file had been read.
    QVERIFY(!server.raw.contains("secret-boss"));
    // value(0) gives an empty text when no box was shown, as Delivered expects.
    const QString report = boxes.boxes.value(0).text;
    switch (outcome) {
    case Outcome::Delivered:
        QVERIFY2(boxes.boxes.isEmpty(), qPrintable(report));
        QCOMPARE(server.envelopes,
            QByteArrayList(
                { "<a@example.com> -> <b@example.org>", "<n@example.com> -> <m@example.org>" }));
        // Checked first, as the indexing below needs both entries.
        QCOMPARE(server.messages.size(), 2);
        // Not QCOMPARE: 24 MiB in a failure message. The end of data adds a line break.
        QVERIFY(server.messages[0] == original + "\r\n");
        QCOMPARE(server.messages[1], nextFile + "\r\n");
        break;
    case Outcome::Reset:
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].icon, BoxIcon::Exclamation);
        // Start and end of the report are compared separately, which leaves the detail in the
        // brackets open.
        QVERIFY2(report.startsWith(QStringLiteral("a-large.eml was not sent: the file changed "
                                                  "while it was being sent (")),
            qPrintable(report));
        QVERIFY2(report.endsWith(QStringLiteral("so its transaction was reset before its data "
                                                "went out.\nThe files stay in the outbox, and a "
                                                "new Send Mail sends them again, each to all its "
                                                "recipients.")),
            qPrintable(report));
        // No DATA for it; RSET, then the next file goes out.
        QVERIFY(server.raw.contains("RCPT TO:<b@example.org>\r\nRSET\r\nMAIL FROM:<n@"));
        // The single DATA belongs to the next file.
        QCOMPARE(server.raw.count("DATA\r\n"), 1);
        QCOMPARE(server.envelopes, QByteArrayList({ "<n@example.com> -> <m@example.org>" }));
        QCOMPARE(server.messages, QByteArrayList({ nextFile + "\r\n" }));
        // A reset transaction leaves the connection usable, so the session still closes with QUIT.
        QVERIFY(server.raw.endsWith("QUIT\r\n"));
        break;
    case Outcome::BrokenOff:
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes[0].icon, BoxIcon::Exclamation);
        QVERIFY2(report.startsWith(QStringLiteral("a-large.eml was not sent: the file changed "
                                                  "while it was being sent (")),
            qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("), so the connection was broken off before the "
                                                "end of its data, and the server was not given "
                                                "the message.\nNot tried, since the session ended "
                                                "early: b-next.eml.")),
            qPrintable(report));
        QVERIFY(server.messages.isEmpty());
        QVERIFY(server.envelopes.isEmpty());
        // Only the file as read went out, never its end, and nothing after it.
        QVERIFY(!sentData.isEmpty());
        QVERIFY(sentData.size() < originalData.size());
        // A strict prefix of the original wire data: one line with the mark B from a rewritten
        // file would already break the match.
        QVERIFY(originalData.startsWith(sentData));
        // This sequence would end the data and make the server accept a cut-off message. Stuffed
        // lines begin with two dots and so do not match it.
        QVERIFY(!sentData.contains("\r\n.\r\n"));
        QCOMPARE(server.raw.count("MAIL FROM:"), 1);
        break;
    }
}

QTEST_MAIN(ChangedOutboxTest)
#include "tst_changedoutbox.moc"
