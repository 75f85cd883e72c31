// SPDX-License-Identifier: GPL-3.0-or-later
// Reading outbox files into messages.
#include "files/OutboxListing.h"
#include "outbox/AddressList.h"
#include "outbox/OutboxReader.h"
#include "support/PipeFeeder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// Creates a file under the exact bytes of its name, whatever they decode to.
bool writeFileNamed(const QByteArray &path, const QByteArray &bytes)
{
    // The name goes to the system call as it stands, with no decoding to a QString and back, so
    // bytes that are not UTF-8 reach the folder unchanged. O_TRUNC empties a file that already
    // exists, so what is left is exactly the new bytes.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure: the number of bytes written must equal the size asked
    // for, so a test does not go on with a cut-off message.
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    // close() stands first in the condition so that it runs even when the write failed; the other
    // way round, the short circuit would leave the descriptor open. Its own result counts too,
    // since a write error may come to light only there.
    return ::close(fd) == 0 && written;
}

// Gives the smallest message that the reader sends. The subject is the caller's mark, usually the
// file's name or number, so that a test can tell from the text read which file it came from.
QByteArray sendable(const QByteArray &subject)
{
    return "From: f@x\r\nTo: t@y\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

} // namespace

// Qt Test runs the private slots as tests, in the order declared. A slot named like a test with
// "_data" added runs before it and fills a table; the test then runs once for each row, with
// QFETCH taking the columns by name. A renamed test therefore needs its data slot renamed with it.
class OutboxReaderTest : public QObject {
    Q_OBJECT
private slots:
    void largeFile_onlyItsHeaderIsRead();
    void largeFiles_onlyTheCurrentOneIsHeldOpen();
    void largeFile_rewrittenRightAfterItsRead_isSeenChanged();
    void parse_data();
    void parse();
    void whyNotSendable_data();
    void whyNotSendable();
    void getNext_keepsTheMailLikeFilesItPassesOver();
    void envelope_data();
    void envelope();
    void addressList_data();
    void addressList();
    void addressList_bareAddressReadAsInAngleBrackets_data();
    void addressList_bareAddressReadAsInAngleBrackets();
    void mailbox_data();
    void mailbox();
    void recipients_data();
    void recipients();
    void unusableRecipients_areKeptForTheReport();
    void getNext_walksTheListingOnce();
    void getNext_onAnEmptyListing();
    void getNext_skipsFilesThatCannotBeRead();
    void getNext_readsALongHeaderBlock();
    void getNext_reachesEveryFileOfAnOutboxBeyond32767Files();
    void getNext_opensNamesThatAreNotUtf8_data();
    void getNext_opensNamesThatAreNotUtf8();
    void getNext_passesOverAPipeWithoutWaiting_data();
    void getNext_passesOverAPipeWithoutWaiting();
};

// The expected values are the field texts as the parser keeps them, display names and all, not the
// bare addresses. Two empty values mean that the file is not sendable: a fault in one of the two
// fields empties both.
void OutboxReaderTest::parse_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");

    // Starts with the line end of the last header line, so the rows that add it leave that line
    // open. The second CR LF is the blank line that ends the header block.
    const QByteArray body = "\r\n\r\nbody\r\n";
    QTest::newRow("plain") << "From: a@x\r\nTo: b@y" + body << QByteArray("a@x")
                           << QByteArray("b@y");
    QTest::newRow("zero-length file") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("LF only") << QByteArray("From: a@x\nTo: b@y\n\nbody\n") << QByteArray("a@x")
                             << QByteArray("b@y");
    // The header block is empty here, so the From and To lines further down are body text and give
    // no envelope.
    QTest::newRow("begins with the blank line")
        << QByteArray("\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\n") << QByteArray() << QByteArray();
    QTest::newRow("From without To")
        << "From: a@x\r\nSubject: s" + body << QByteArray() << QByteArray();
    QTest::newRow("To without From") << "To: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("spaces only") << "From:    \r\nTo: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("mixed-case names")
        << "fROM: a@x\r\ntO: b@y" + body << QByteArray("a@x") << QByteArray("b@y");
    // A line that begins with white space is a continuation, even as the first line with nothing
    // to continue, so no From field is found and the whole message falls.
    QTest::newRow("space before the name")
        << " From: a@x\r\nTo: b@y" + body << QByteArray() << QByteArray();
    // From is matched only with the colon right after the name. A Bcc is matched more loosely, as
    // a row in recipients_data shows: a From missed here means an unsent file, while a missed Bcc
    // would go out with the text.
    QTest::newRow("space before the colon")
        << "From : a@x\r\nTo: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("display name kept")
        << "From: a@x\r\nTo: Bea <b@y>" + body << QByteArray("a@x") << QByteArray("Bea <b@y>");
    QTest::newRow("addresses stay one value")
        << "From: a@x\r\nTo: b@y, c@z" + body << QByteArray("a@x") << QByteArray("b@y, c@z");
    // The first colon ends the field name, and later ones belong to the value.
    QTest::newRow("later colon kept") << "From: a@x\r\nTo: \"B: y\" <b@y>" + body
                                      << QByteArray("a@x") << QByteArray("\"B: y\" <b@y>");
    // mailTo holds the last To line, not the first one with something in it. An empty line at the
    // end therefore makes the message unsendable although b@y was named before.
    QTest::newRow("later empty To wins")
        << "From: a@x\r\nTo: b@y\r\nTo:" + body << QByteArray() << QByteArray();
    QTest::newRow("second From wins")
        << "From: a@x\r\nFrom: c@z\r\nTo: b@y" + body << QByteArray("c@z") << QByteArray("b@y");
    // Unfolding takes out the line end and nothing else, so the two blanks that begin the second
    // line stay: "b@y," and "  c@z" join to "b@y,  c@z".
    QTest::newRow("folded line unfolded")
        << "From: a@x\r\nTo: b@y,\r\n  c@z" + body << QByteArray("a@x") << QByteArray("b@y,  c@z");
    QTest::newRow("folded From") << "From: Ann\r\n\t<a@x>\r\nTo: b@y" + body
                                 << QByteArray("Ann\t<a@x>") << QByteArray("b@y");
    // The line is there and not empty, but it holds no address, which is enough to reject the
    // file.
    QTest::newRow("From without a usable address")
        << "From: Ann Example\r\nTo: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("From that is no address list")
        << "From: a@x; c@z\r\nTo: b@y" + body << QByteArray() << QByteArray();
    // Spaces after the colon are dropped from the stored value, but a tab is not. The address is
    // found all the same, so the message stays sendable.
    QTest::newRow("tab after the colon stays")
        << "From:\ta@x\r\nTo: b@y" + body << QByteArray("\ta@x") << QByteArray("b@y");
    // A line that is no field is passed over and does not end the header block; the fields after
    // it count.
    QTest::newRow("line without colon")
        << "junk\r\nFrom: a@x\r\nTo: b@y" + body << QByteArray("a@x") << QByteArray("b@y");
    QTest::newRow("after the blank line")
        << QByteArray("Subject: s\r\n\r\nFrom: a@x\r\nTo: b@y\r\n") << QByteArray() << QByteArray();
    // An LF ends the line, so the text after it is a header line of its own (it goes out in
    // the data, never in a command).
    QTest::newRow("bare LF ends a value") << "From: a@x\nRCPT TO:<evil@z>\r\nTo: b@y" + body
                                          << QByteArray("a@x") << QByteArray("b@y");
    // A bare CR ends no line, so the value is "b@y\rDATA" in one piece, and an address line with a
    // control character in it is refused.
    QTest::newRow("bare CR in a value")
        << "From: a@x\r\nTo: b@y\rDATA" + body << QByteArray() << QByteArray();
    // The length is passed because a QByteArray made from a plain literal stops at the first NUL,
    // which would leave just "From: a@x" and test something else.
    QTest::newRow("NUL in a value")
        << QByteArray("From: a@x\0\r\nTo: b@y\r\n\r\n", 24) << QByteArray() << QByteArray();

    // LF alone ends a line wherever CR LF does: header lines, folding, the blank line.
    QTest::newRow("LF: folded To") << QByteArray("From: a@x\nTo: b@y,\n c@z\n\nbody")
                                   << QByteArray("a@x") << QByteArray("b@y, c@z");
    QTest::newRow("LF: blank line of LF, body of CR LF")
        << QByteArray("From: a@x\nTo: b@y\n\nbody\r\n\r\nmore\r\n") << QByteArray("a@x")
        << QByteArray("b@y");
    QTest::newRow("LF: later From and To in the body not read")
        << QByteArray("From: a@x\nTo: b@y\n\nFrom: c@x\r\nTo: d@y\r\n\r\n") << QByteArray("a@x")
        << QByteArray("b@y");
    // Without a blank line there is no telling where the header ends, so "body" is not taken as
    // the start of the text, and the file is not sent.
    QTest::newRow("LF: no blank line")
        << QByteArray("From: a@x\nTo: b@y\nbody\n") << QByteArray() << QByteArray();
    QTest::newRow("LF: begins with the blank line")
        << QByteArray("\n\nFrom: a@x\nTo: b@y\n\n") << QByteArray() << QByteArray();
    QTest::newRow("LF: empty To") << QByteArray("From: a@x\nTo:   \n\nbody") << QByteArray()
                                  << QByteArray();
    QTest::newRow("mixed: CR LF header, LF blank line")
        << QByteArray("From: a@x\r\nTo: b@y\r\n\nbody") << QByteArray("a@x") << QByteArray("b@y");
    QTest::newRow("mixed: LF header, CR LF blank line")
        << QByteArray("From: a@x\nTo: b@y\n\r\nbody") << QByteArray("a@x") << QByteArray("b@y");
    QTest::newRow("mixed: line by line") << QByteArray("From: a@x\nSubject: s\r\nTo: b@y\n\r\nbody")
                                         << QByteArray("a@x") << QByteArray("b@y");
    QTest::newRow("mixed: folded with CR LF, then LF")
        << QByteArray("From: Ann\r\n <a@x>\nTo: b@y\n\nbody") << QByteArray("Ann <a@x>")
        << QByteArray("b@y");
    // The LF ends the line together with the one CR before it. The first CR is left at the end of
    // the value, "a@x\r", and makes it unreadable.
    QTest::newRow("mixed: CR CR LF leaves a CR in the value")
        << QByteArray("From: a@x\r\r\nTo: b@y\n\nbody") << QByteArray() << QByteArray();
    // The CR does not split the line, so "To: b@y" is part of the From value: From is unreadable,
    // and there is no To line at all.
    QTest::newRow("mixed: bare CR ends no line")
        << QByteArray("From: a@x\rTo: b@y\n\nbody") << QByteArray() << QByteArray();
}

// A sendable file is kept byte for byte in mailText, header included. One that is not sendable
// leaves the text empty as well as the fields, so no caller can send a message with half an
// envelope.
void OutboxReaderTest::parse()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    const OutboxMessage message = parseOutboxFile(file);
    QCOMPARE(message.mailFrom, from);
    QCOMPARE(message.mailTo, to);
    QCOMPARE(message.mailText, from.isEmpty() ? QByteArray() : file);
}

// An empty reason covers two opposite cases: the file can be sent, or it does not look like mail
// and is not worth reporting. The test tells them apart by isSendable().
void OutboxReaderTest::whyNotSendable_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("reason");

    // The reasons are decoded from UTF-8 because some hold characters outside ASCII. A file given
    // as a plain literal ends at its first NUL, so a row with a NUL in it must pass a QByteArray
    // with its length.
    const auto row = [](const char *name, const QByteArray &file, const char *reason) {
        QTest::newRow(name) << file << QString::fromUtf8(reason);
    };
    // Files that look like mail: a From or To field, or a header block.
    row("no To line", "From: a@x\r\nSubject: s\r\n\r\nbody\r\n", "no To line");
    row("no From line", "To: b@y\nSubject: s\n\nbody\n", "no From line");
    // Both From and To are missing here and one reason is given: From is looked at before To.
    row("no From line, only a header block", "Subject: s\r\n\r\nbody\r\n", "no From line");
    row("empty To line", "From: a@x\nTo:  \n\nbody", "empty To line");
    row("later empty From line wins", "From: a@x\nFrom:\nTo: b@y\n\nbody", "empty From line");
    row("no blank line", "From: a@x\r\nTo: b@y\r\nbody\r\n", "no blank line after the header");
    // From is missing too, yet the missing blank line is what gets reported. That check comes
    // before those of the fields, since without an end to the header the fields cannot be relied
    // on.
    row("no blank line, LF", "Subject: s\nTo: b@y\n", "no blank line after the header");
    // The last line has no line end at all, and the folded line is a continuation of X. Neither
    // hides the From field, which makes the file look like mail.
    row("no blank line, folded", "X: 1\n 2\nFrom: a@x", "no blank line after the header");
    // A line that breaks the address syntax is called unreadable and quoted in full, the sound
    // part included.
    row("unreadable From line", "From: a@x; c@z\nTo: b@y\n\nbody",
        "unreadable From line: a@x; c@z");
    row("unreadable From line, guessed at", "From: r@x.test:extra\nTo: b@y\n\nbody",
        "unreadable From line: r@x.test:extra");
    // Here the line can be read, as words without an address, so the reason is another one than
    // for a broken line.
    row("no address in the From line", "From: Ann Example\nTo: b@y\n\nbody",
        "no address in the From line that a server can take: Ann Example");
    // The report shows a control character by a visible sign in its place, U+240D for CR. The
    // escape takes exactly four hex digits, so the D of "DATA" is not drawn into it.
    row("CR in the To line", "From: a@x\r\nTo: b@y\rDATA\r\n\r\nbody",
        "unreadable To line: b@y\u240dDATA");
    // The length of 25 counts the NUL: 12 bytes up to the first LF, 7 for the To line, 2 LFs and 4
    // for "body". A NUL is shown as U+2400.
    row("NUL in the From line", QByteArray("From: a@x\0z\nTo: b@y\n\nbody", 25),
        "unreadable From line: a@x\u2400z");
    // A character that changes the direction of text is written out as its code point, since in
    // the report it would reorder what stands around it.
    row("bidirectional control in the From line", "From: a@x; c\xe2\x80\xae@z\nTo: b@y\n\nbody",
        "unreadable From line: a@x; c<U+202E>@z");
    row("junk line, then a From line", "junk\r\nFrom: a@x\r\n\r\nbody", "no To line");

    // Sendable files, and files that are no mail at all, give no reason.
    row("sendable CR LF", "From: a@x\r\nTo: b@y\r\n\r\nbody", "");
    row("sendable LF", "From: a@x\nTo: b@y\n\nbody", "");
    row("empty file", "", "");
    row("a note", "Buy milk.\nAnd bread.\n", "");
    // The first line has no colon and "To: do" comes after the blank line, so there is neither a
    // header block nor an address field in one.
    row("a note with a colon later", "Shopping\nmilk: 2\n\nTo: do\n", "");
    // A To field further down does not make mail of a text whose first line is no field and which
    // has no blank line. With "Subject: s" in place of "Notes", a row above expects a reason.
    row("a note without a blank line, a field later", "Notes\nTo: me\n", "");
    row("begins with the blank line", "\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\n", "");
    row("a blank line only", "\n\n", "");
    // The first line could pass for a field, but with no From, no To and no blank line that is not
    // enough to call the file mail.
    row("text with a colon, no blank line", "Time: 10:00\nplace\n", "");
}

// With no reason given, a row counts as sendable when its file starts with "From". That holds for
// the rows above; a new sendable row must start with its From line too, or the last check fails.
void OutboxReaderTest::whyNotSendable()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, reason);
    const OutboxFileReading reading = readOutboxText(file);
    QCOMPARE(reading.whyNotSendable, reason);
    QCOMPARE(reading.message.isSendable(), reason.isEmpty() && file.startsWith("From"));
}

// The value is a whole From or To text, and the result is the one address for the SMTP command:
// the first of a list, or empty when the value cannot be read or holds no usable address.
void OutboxReaderTest::envelope_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("bare") << QByteArray("a@x") << QByteArray("a@x");
    QTest::newRow("display name") << QByteArray("Alice <alice@example.com>")
                                  << QByteArray("alice@example.com");
    QTest::newRow("brackets only") << QByteArray("<a@x>") << QByteArray("a@x");
    // The "<" inside the quotes is part of the display name; the address starts at the one outside
    // them.
    QTest::newRow("quoted name with bracket") << QByteArray("\"a<b\" <c@d>") << QByteArray("c@d");
    QTest::newRow("unclosed") << QByteArray("Alice <alice@") << QByteArray();
    QTest::newRow("comment form") << QByteArray("carol@example.test (Carol Example)")
                                  << QByteArray("carol@example.test");
    // Text after the closing bracket is not cut off but makes the whole value fail. Passed on, it
    // would stand where a server expects the parameters of a command. The next row has the same
    // text in a comment, which is dropped.
    QTest::newRow("parameters after the address")
        << QByteArray("<p@x.test> SIZE=999") << QByteArray();
    QTest::newRow("parameters in a comment")
        << QByteArray("<p@x.test> (SIZE=999)") << QByteArray("p@x.test");
    QTest::newRow("first of a list") << QByteArray("a@x.test, b@y.test") << QByteArray("a@x.test");
    QTest::newRow("no domain") << QByteArray("alice") << QByteArray();
}

void OutboxReaderTest::envelope()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, address);
    QCOMPARE(envelopeAddress(value), address);
}

// A value has three possible results: addresses that can be used as paths, single addresses that
// can be read but not used, and a line that cannot be read. The first two can come together; the
// third leaves both lists empty.
void OutboxReaderTest::addressList_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArrayList>("paths");
    QTest::addColumn<QByteArrayList>("unusable");
    QTest::addColumn<bool>("unreadable");

    const auto row = [](const char *name, const QByteArray &value, const QByteArrayList &paths,
                         const QByteArrayList &unusable = {}, bool unreadable = false) {
        QTest::newRow(name) << value << paths << unusable << unreadable;
    };
    const auto broken
        = [&](const char *name, const QByteArray &value) { row(name, value, {}, {}, true); };
    row("bare", "a@x.test", { "a@x.test" });
    row("display name", "Alice <alice@x.test>", { "alice@x.test" });
    row("quoted display name with a comma", "\"Doe, Jane\" <jane@example.test>",
        { "jane@example.test" });
    row("comment form", "carol@example.test (Carol Example)", { "carol@example.test" });
    row("nested comment", "a@x.test (nested (comment))", { "a@x.test" });
    // Comments are dropped inside the address as well as around it. The backslash keeps the first
    // ")" from closing the comment, which runs on to the one after "chap".
    row("comments everywhere", "Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>",
        { "pete@silly.test" });
    row("quoted local part", "\"john doe\"@example.test", { "\"john doe\"@example.test" });
    // The quoted local part is kept as written, quotes and backslashes too; unquoted it would be
    // no valid path.
    row("quoted pair in the local part", "\"a\\\"b\"@x.test", { "\"a\\\"b\"@x.test" });
    row("quoted angle brackets in the local part", "\"<a>\"@x.test", { "\"<a>\"@x.test" });
    row("list", "Bob <bob@x.test>, \"Carol, C\" <carol@y.test>, dave@z.test",
        { "bob@x.test", "carol@y.test", "dave@z.test" });
    row("group", "Team: a@x.test, b@y.test;", { "a@x.test", "b@y.test" });
    row("group and more", "Team: Ed <ed@a.test>, joe@b.test;, ann@c.test",
        { "ed@a.test", "joe@b.test", "ann@c.test" });
    // A group without members is sound syntax, so it gives no recipient and no complaint.
    row("empty group", "undisclosed-recipients:;", {});
    row("empty", "", {});
    row("spaces", "   ", {});
    // The route before the colon is dropped and the mailbox after it stays.
    row("source route", "<@relay.test:a@x.test>", { "a@x.test" });
    row("domain literal", "a@[192.0.2.1]", { "a@[192.0.2.1]" });
    // A domain outside ASCII is turned into its "xn--" form, which any server can take. There is
    // no such form for a local part, so the UTF-8 one further down is unusable.
    row("international domain", "a@m\xc3\xbcnchen.test", { "a@xn--mnchen-3ya.test" });
    row("8-bit display name (Latin-1)", "Jos\xe9 M\xfcller <j@x.test>", { "j@x.test" });
    row("8-bit display name (UTF-8)", "\xc3\xa9t\xc3\xa9 <j@x.test>", { "j@x.test" });
    row("encoded display name", "=?utf-8?q?J=C3=A9?= <j@x.test>", { "j@x.test" });
    row("no domain", "bob, c@x.test", { "c@x.test" }, { "bob" });
    row("underscore in the domain", "a@x_y.test", {}, { "a@x_y.test" });
    // Valid UTF-8 in a local part can be read but not sent, so the address is listed as unusable.
    // The Latin-1 byte in the next row is not valid UTF-8, and there the whole line is unreadable.
    row("UTF-8 local part", "j\xc3\xa9@x.test", {}, { "j\xc3\xa9@x.test" });

    broken("8-bit local part (Latin-1)", "j\xe9@x.test");
    broken("unbalanced quote", "\"Doe, Jane <jane@x.test>, b@y.test");
    broken("unclosed angle bracket", "Alice <alice@x.test");
    broken("angle bracket not opened", "x <a@x.test>>");
    broken("unclosed comment", "a@x.test (oops");
    broken("unclosed domain literal", "a@[192.0.2.1");
    broken("lone @", "@");
    broken("stray @ in a list", "a@x.test, @, b@y.test");
    broken("two @", "a@b@c.test");
    // A semicolon closes a group. Outside one it is an error and is not taken for a comma.
    broken("semicolons between addresses", "a@x.test; b@y.test");
    broken("address as display name", "b@x.test <c@x.test>");
    broken("NUL", QByteArray("a@x.test\0b@y.test", 17));
    // A line end within an address would start a new line in the command that carries it, so the
    // value is refused as a whole.
    broken("bare LF", "a@x.test\nRCPT TO:<e@vil.test>");
    // Text after an address that is neither a comment nor the next address after a comma:
    // any reading of it would be a guess.
    broken("colon and text after an address", "r@y.test:extra");
    broken("parameters after the address", "<p@x.test> SIZE=999");
    broken("word after an address", "a@x.test extra, b@y.test");
    broken("word before an address", "extra a@x.test");
    broken("two addresses without a comma", "a@x.test b@y.test");
    broken("word after an angle address", "Ann <a@x.test> extra");
    broken("address after an angle address", "<a@x.test> b@y.test");
    broken("quoted word after an address", "a@x.test \"x\"");
    broken("text after a group", "Team: a@x.test; extra");
    broken("group after a colon in a group", "Team: a@x.test: b@y.test;");
    broken("backslash outside quotes", "DOMAIN\\user <u@x.test>");
    row("comment after an angle address", "Ann <a@x.test> (work), b@y.test",
        { "a@x.test", "b@y.test" });
    // Commas with nothing between them are passed over, also at the start and the end.
    row("empty list elements", ", a@x.test,, b@y.test,", { "a@x.test", "b@y.test" });
    row("dots in a display name", "John Q. Public <jqp@x.test>", { "jqp@x.test" });
    row("white space around the @", "a @ x.test", { "a@x.test" });
    // The end of the value closes an open group. An open quote, comment, bracket or domain literal
    // is an error instead.
    row("a group left open at the end", "Team: a@x.test, b@y.test", { "a@x.test", "b@y.test" });
    row("route of two domains", "<@r1.test,@r2.test:a@x.test>", { "a@x.test" });

    // Builds one long To value and its expected paths side by side: ", " goes before each address
    // but the first, and the paths must come back complete and in the same order.
    QByteArray many;
    QByteArrayList manyPaths;
    for (int i = 0; i < 1000; ++i) {
        many += (i ? ", " : "")
            + QStringLiteral("\"User %1\" <user%1@example.test>").arg(i).toLatin1();
        manyPaths.push_back(QStringLiteral("user%1@example.test").arg(i).toLatin1());
    }
    row("1000 addresses on one line", many, manyPaths);
}

// Beyond the expected values, each path must pass isMailbox(). This ties the two functions
// together: what the list parser hands out for a command must meet the strict check as well.
void OutboxReaderTest::addressList()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArrayList, paths);
    QFETCH(QByteArrayList, unusable);
    QFETCH(bool, unreadable);
    const EnvelopeAddresses addresses = parseAddressList(value);
    QCOMPARE(addresses.paths, paths);
    QCOMPARE(addresses.unusable, unusable);
    QCOMPARE(addresses.unreadable, unreadable);
    for (const QByteArray &path : addresses.paths)
        QVERIFY2(isMailbox(path), path.constData());
}

// The table has no expected results, just addresses, good and bad mixed. The test compares two
// ways of writing the same address, so a row can be added without working out its verdict.
void OutboxReaderTest::addressList_bareAddressReadAsInAngleBrackets_data()
{
    QTest::addColumn<QByteArray>("address");
    for (const char *address : { "ann@example.org", "Ann.Lee@Example.ORG",
             "a+tag@sub.example.co.uk", "o'brien@example.ie", "x!#$%&'*+-/=?^_`{|}~@example.org",
             "user@xn--bcher-kva.example", "1234@10.0.0.1", "a@x_y.test", "j\xc3\xa9@x.test",
             "=?utf-8?q?a?=@x.test", "a..b@x.test", "a@x..test", "a.@x.test", "a@-x.test" })
        QTest::newRow(address) << QByteArray(address);
    // One octet more than the 64 that mailbox_data accepts for a local part.
    QTest::newRow("local part of 65 octets") << QByteArray(65, 'a') + "@x.test";
    QTest::newRow("domain of 256 octets") << "a@" + QByteArray(250, 'x') + ".test";
}

// A bare address gives what the same address in angle brackets gives, with or without a
// display name: the same path, or the same verdict.
void OutboxReaderTest::addressList_bareAddressReadAsInAngleBrackets()
{
    // The three fields are compared one by one, so a bare address that is called unreadable fails
    // the test if its bracketed form is merely unusable.
    QFETCH(QByteArray, address);
    const EnvelopeAddresses bare = parseAddressList(address);
    for (const QByteArray &written : { "<" + address + ">", "Someone <" + address + ">" }) {
        const EnvelopeAddresses bracketed = parseAddressList(written);
        QCOMPARE(bare.paths, bracketed.paths);
        QCOMPARE(bare.unusable, bracketed.unusable);
        QCOMPARE(bare.unreadable, bracketed.unreadable);
    }
}

void OutboxReaderTest::mailbox_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("valid");
    // These two sit exactly at their limits. The valid rows use them as they are, and the rows for
    // 65 and 64 octets add a single letter, so a limit that is off by one shows up on one side or
    // the other.
    const QByteArray local64(64, 'l');
    const QByteArray label63(63, 'd');
    QTest::newRow("plain") << QByteArray("a@x.test") << true;
    QTest::newRow("dots") << QByteArray("a.b.c@x.y.test") << true;
    QTest::newRow("atext") << QByteArray("a+b!#$%&'*/=?^_`{|}~-@x.test") << true;
    QTest::newRow("single-label domain") << QByteArray("a@x") << true;
    // Inside quotes a blank and an "@" are part of the local part, so the domain starts at the "@"
    // after the closing quote.
    QTest::newRow("quoted") << QByteArray("\"a b@c\"@x.test") << true;
    QTest::newRow("quoted pair") << QByteArray("\"a\\\"b\"@x.test") << true;
    QTest::newRow("IPv4 literal") << QByteArray("a@[192.0.2.1]") << true;
    QTest::newRow("IPv6 literal") << QByteArray("a@[IPv6:2001:db8::1]") << true;
    QTest::newRow("64-octet local part") << local64 + "@x.test" << true;
    QTest::newRow("63-octet label") << "a@" + label63 + ".test" << true;

    QTest::newRow("65-octet local part") << local64 + "l@x.test" << false;
    QTest::newRow("64-octet label") << "a@" + label63 + "d.test" << false;
    // 64 + 1 + 191 octets: more than the 254 that a path of 256 holds without "<" and ">".
    QTest::newRow("too long") << local64 + "@" + label63 + '.' + label63 + '.' + label63 << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("no @") << QByteArray("alice") << false;
    QTest::newRow("no local part") << QByteArray("@x.test") << false;
    QTest::newRow("no domain") << QByteArray("a@") << false;
    QTest::newRow("leading dot") << QByteArray(".a@x.test") << false;
    QTest::newRow("trailing dot") << QByteArray("a.@x.test") << false;
    QTest::newRow("two dots") << QByteArray("a..b@x.test") << false;
    QTest::newRow("space") << QByteArray("a b@x.test") << false;
    QTest::newRow("angle bracket") << QByteArray("a@x.test>") << false;
    QTest::newRow("bracket in the local part") << QByteArray("a<b@x.test") << false;
    QTest::newRow("CR LF") << QByteArray("a@x.test\r\nDATA") << false;
    // Nine bytes counting the NUL; without the length the value would be just "a" and fail for
    // lack of an "@" instead.
    QTest::newRow("NUL") << QByteArray("a\0@x.test", 9) << false;
    QTest::newRow("8-bit") << QByteArray("\xe9@x.test") << false;
    QTest::newRow("unclosed quote") << QByteArray("\"a@x.test") << false;
    QTest::newRow("quote in a quote") << QByteArray("\"a\"b\"@x.test") << false;
    QTest::newRow("two @") << QByteArray("a@b@x.test") << false;
    QTest::newRow("underscore") << QByteArray("a@x_y.test") << false;
    QTest::newRow("hyphen first") << QByteArray("a@-x.test") << false;
    QTest::newRow("hyphen last") << QByteArray("a@x-.test") << false;
    QTest::newRow("empty label") << QByteArray("a@x..test") << false;
    QTest::newRow("final dot") << QByteArray("a@x.test.") << false;
    // One more than an octet can hold. The next row has three numbers where an IPv4 address needs
    // four.
    QTest::newRow("bad IPv4 literal") << QByteArray("a@[256.0.0.1]") << false;
    QTest::newRow("short IPv4 literal") << QByteArray("a@[1.2.3]") << false;
    // "::" stands for a run of zero groups and may occur once; twice, the length of each run could
    // not be told.
    QTest::newRow("bad IPv6 literal") << QByteArray("a@[IPv6:1::2::3]") << false;
    QTest::newRow("IPv6 literal with a zone") << QByteArray("a@[IPv6:fe80::1%eth0]") << false;
    QTest::newRow("unclosed literal") << QByteArray("a@[192.0.2.1") << false;
    QTest::newRow("general literal") << QByteArray("a@[x-tag:any.thing]") << false;
    // A domain literal is checked for what it holds, not just for its two square brackets: an
    // angle bracket within it could end the path early in a command.
    QTest::newRow("angle bracket in a literal") << QByteArray("a@[888:8<8888488:8uaR7]") << false;
}

void OutboxReaderTest::mailbox()
{
    QFETCH(QByteArray, address);
    QFETCH(bool, valid);
    QCOMPARE(isMailbox(address), valid);
}

// The sent column holds the bytes expected on the wire. They differ from the file in the Bcc
// fields alone, which still add their addresses to forwardPaths.
void OutboxReaderTest::recipients_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArrayList>("forwardPaths");
    QTest::addColumn<QByteArray>("sent");

    const QByteArray from = "From: Ann <ann@x.test>\r\n";
    // Begins with the blank line, since each header line in the rows brings its own line end. The
    // Bcc line in the body must neither add a recipient nor be cut out.
    const QByteArray body = "\r\nbody\r\nBcc: in the body stays\r\n";
    QTest::newRow("To alone") << from + "To: b@y.test\r\n" + body << QByteArrayList({ "b@y.test" })
                              << from + "To: b@y.test\r\n" + body;
    // Addresses of To and Cc follow the order of the lines in the file, and those of Bcc come
    // after them.
    QTest::newRow("To, Cc and Bcc in the order written")
        << from + "Cc: c@y.test\r\nTo: b@y.test, d@y.test\r\nBcc: e@y.test\r\nSubject: s\r\n" + body
        << QByteArrayList({ "c@y.test", "b@y.test", "d@y.test", "e@y.test" })
        << from + "Cc: c@y.test\r\nTo: b@y.test, d@y.test\r\nSubject: s\r\n" + body;
    // The continuation lines go with their Bcc. Left behind, they would be read as part of the To
    // line before them and show the hidden addresses.
    QTest::newRow("folded Bcc left out whole") << from
            + "To: b@y.test\r\nBcc: e@y.test,\r\n f@y.test,\r\n\tg@y.test\r\nSubject: s\r\n"
            + body << QByteArrayList({ "b@y.test", "e@y.test", "f@y.test", "g@y.test" })
                                               << from + "To: b@y.test\r\nSubject: s\r\n" + body;
    QTest::newRow("Bcc the last line of the header")
        << from + "To: b@y.test\r\nBCC: e@y.test\r\n" + body
        << QByteArrayList({ "b@y.test", "e@y.test" }) << from + "To: b@y.test\r\n" + body;
    // An empty Bcc adds nobody but is still a Bcc field, so it too is taken out of the text.
    QTest::newRow("two Bcc lines, one empty")
        << "bcc:\r\n" + from + "To: b@y.test\r\nbcc: e@y.test\r\n" + body
        << QByteArrayList({ "b@y.test", "e@y.test" }) << from + "To: b@y.test\r\n" + body;
    QTest::newRow("duplicates once, domain in any case")
        << from + "To: b@y.test, B <b@Y.TEST>\r\nCc: b@y.test\r\nBcc: B@y.test\r\n" + body
        << QByteArrayList({ "b@y.test", "B@y.test" })
        << from + "To: b@y.test, B <b@Y.TEST>\r\nCc: b@y.test\r\n" + body;
    // Recipients come from each To line, unlike mailTo, which holds the last one.
    QTest::newRow("every To line") << from + "To: b@y.test\r\nTo: c@y.test\r\n" + body
                                   << QByteArrayList({ "b@y.test", "c@y.test" })
                                   << from + "To: b@y.test\r\nTo: c@y.test\r\n" + body;
    QTest::newRow("folded To") << from + "To: b@y.test,\r\n  \"Doe, J\" <j@y.test>\r\n" + body
                               << QByteArrayList({ "b@y.test", "j@y.test" })
                               << from + "To: b@y.test,\r\n  \"Doe, J\" <j@y.test>\r\n" + body;
    // The Bcc fields are those that the data sent leaves out, found by the same rules.
    QTest::newRow("blanks before the colon of a Bcc")
        << from + "To: b@y.test\r\nBcc \t: e@y.test\r\n" + body
        << QByteArrayList({ "b@y.test", "e@y.test" }) << from + "To: b@y.test\r\n" + body;
    QTest::newRow("Bcc after a bare LF, a line on the wire")
        << from + "To: b@y.test\r\nX-A: 1\nBcc: e@y.test\r\n" + body
        << QByteArrayList({ "b@y.test", "e@y.test" }) << from + "To: b@y.test\r\nX-A: 1\n" + body;
    QTest::newRow("Bcc after an empty line of bare LFs is body")
        << from + "To: b@y.test\r\nX-A: 1\n\nBcc: e@y.test\r\n" + body
        << QByteArrayList({ "b@y.test" })
        << from + "To: b@y.test\r\nX-A: 1\n\nBcc: e@y.test\r\n" + body;
    QTest::newRow("Bcc before To and Cc still comes last")
        << "Bcc: e@y.test\r\n" + from + "Cc: c@y.test\r\nTo: b@y.test\r\n" + body
        << QByteArrayList({ "c@y.test", "b@y.test", "e@y.test" })
        << from + "Cc: c@y.test\r\nTo: b@y.test\r\n" + body;
    // The whole field name must match. "Bccx" and "Bcc-Note" are other fields, which are sent and
    // add no recipient.
    QTest::newRow("names that only begin like Bcc")
        << from + "To: b@y.test\r\nBccx: e@y.test\r\nBcc-Note: f@y.test\r\n" + body
        << QByteArrayList({ "b@y.test" })
        << from + "To: b@y.test\r\nBccx: e@y.test\r\nBcc-Note: f@y.test\r\n" + body;

    // Line ends of LF alone, and of both kinds, as in CR LF files.
    QTest::newRow("LF file") << QByteArray(
        "From: Ann <ann@x.test>\nTo: b@y.test\nBcc: e@y.test,\n f@y.test\n"
        "Cc: c@y.test\n\nbody\nBcc: g@y.test\n")
                             << QByteArrayList({ "b@y.test", "c@y.test", "e@y.test", "f@y.test" })
                             << QByteArray("From: Ann <ann@x.test>\nTo: b@y.test\nCc: c@y.test\n\n"
                                           "body\nBcc: g@y.test\n");
    QTest::newRow("mixed line ends")
        << from + "To: b@y.test\nCc: c@y.test,\r\n d@y.test\n\nbody\r\n"
        << QByteArrayList({ "b@y.test", "c@y.test", "d@y.test" })
        << from + "To: b@y.test\nCc: c@y.test,\r\n d@y.test\n\nbody\r\n";
    // Leaving out a Bcc keeps the empty line after the header, however the lines end: a kept
    // line's bare CR must not pair with the LF of the empty line after the Bcc.
    QTest::newRow("bare CR, Bcc, empty line of a bare LF")
        << from + "To: b@y.test\r\nX-A: 1\rBcc: e@y.test\n\nBcc: f@y.test\r\n"
        << QByteArrayList({ "b@y.test", "e@y.test" })
        << from + "To: b@y.test\r\nX-A: 1\r\n\nBcc: f@y.test\r\n";
    QTest::newRow("bare CR, folded Bcc, empty line of a bare LF")
        << from + "To: b@y.test\r\nX-A: 1\rBcc: e@y.test,\n f@y.test\n\nBcc: g@y.test\n"
        << QByteArrayList({ "b@y.test", "e@y.test", "f@y.test" })
        << from + "To: b@y.test\r\nX-A: 1\r\n\nBcc: g@y.test\n";
}

void OutboxReaderTest::recipients()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArrayList, forwardPaths);
    QFETCH(QByteArray, sent);
    const OutboxMessage message = parseOutboxFile(file);
    QCOMPARE(message.mailText, file);
    QCOMPARE(message.reversePath, QByteArray("ann@x.test"));
    QCOMPARE(message.forwardPaths, forwardPaths);
    QCOMPARE(textToSend(message), sent);
    // The flag must say exactly whether the text sent differs from the file. When it does not, the
    // bytes must be shared, so that a message without a Bcc costs no second copy in memory.
    QCOMPARE(message.hasBlindCopies, sent != file);
    if (!message.hasBlindCopies)
        QVERIFY(textToSend(message).isSharedWith(message.mailText)); // no copy
}

void OutboxReaderTest::unusableRecipients_areKeptForTheReport()
{
    const OutboxMessage message = parseOutboxFile(
        "From: a@x.test\r\nTo: bob, c@y.test\r\ncc: a@x.test; b@y.test\r\n\r\nbody\r\n");
    QCOMPARE(message.forwardPaths, QByteArrayList({ "c@y.test" }));
    // Must stay ahead of the lines that index the list: a failed QCOMPARE leaves the test, so
    // entries that are not there are not touched.
    QCOMPARE(message.unusableRecipients.size(), 2);
    QCOMPARE(message.unusableRecipients[0].field, QByteArray("To"));
    QCOMPARE(message.unusableRecipients[0].text, QByteArray("bob"));
    QVERIFY(!message.unusableRecipients[0].wholeLine);
    // The field name is kept as the file spells it, in lower case here, so that a report matches
    // what the user sees.
    QCOMPARE(message.unusableRecipients[1].field, QByteArray("cc"));
    QCOMPARE(message.unusableRecipients[1].text, QByteArray("a@x.test; b@y.test"));
    QVERIFY(message.unusableRecipients[1].wholeLine);
}

void OutboxReaderTest::getNext_walksTheListingOnce()
{
    QTemporaryDir outbox;
    // A QVERIFY that fails in a lambda returns from the lambda, not from the test, which goes on
    // with the failure recorded. The file is closed when the lambda ends, so its bytes are on disk
    // before the listing is made.
    const auto put = [&](const char *name, const QByteArray &bytes) {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    put("1.eml", "From: a@x\r\nTo: b@y\r\n\r\none\r\n");
    put("2.txt", "no header block");
    put("3.TXT", "From: c@x\r\nTo: d@y\r\n\r\nthree");
    put("4.eml", "");
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);

    QVERIFY(reader.GetNext());
    // fileIndex() counts from 1 and gives the place in the listing of the file last looked at,
    // passed-over files included. Hence 1, then 3 once 2.txt is skipped, and 4 at the end.
    QCOMPARE(reader.fileIndex(), qsizetype(1));
    QCOMPARE(reader.message().mailText, QByteArray("From: a@x\r\nTo: b@y\r\n\r\none\r\n"));
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(3));
    QCOMPARE(reader.message().mailFrom, QByteArray("c@x"));
    // At the end the message is cleared, so that the one from 3.TXT cannot be sent a second time,
    // and a further call gives false again.
    QVERIFY(!reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(4));
    QVERIFY(reader.message().mailText.isEmpty());
    QVERIFY(reader.message().mailFrom.isEmpty());
    QVERIFY(!reader.GetNext());

    // Starts over on the same listing; the folder is not listed again.
    reader.rewind();
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(1));
    // Nothing in the outbox was touched.
    QCOMPARE(QDir(outbox.path()).entryList(QDir::Files).size(), 4);
}

void OutboxReaderTest::getNext_keepsTheMailLikeFilesItPassesOver()
{
    QTemporaryDir outbox;
    const auto put = [&](const char *name, const QByteArray &bytes) {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    put("1.eml", "From: a@x\nSubject: no To\n\nbody\n");
    put("2.txt", "a note, no mail");
    put("3.eml", "From: a@x\nTo: b@y\n\nsent\n");
    put("4.eml", "From: a@x\r\nTo: b@y\r\nno blank line\r\n");
    put("5.eml", "");
    // Larger than the whole-read limit, with no blank line in the part that is read.
    put("6.eml", "To: b@y\n" + QByteArray(4096, 'x'));
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    // Files 1 to 5 are below this limit and are read whole. The sixth, with 8 + 4096 bytes, is
    // above it and takes the path that reads just the header, which must give the same reason.
    reader.setWholeReadLimit(1024);

    QVERIFY(reader.GetNext());
    QCOMPARE(reader.message().mailText, QByteArray("From: a@x\nTo: b@y\n\nsent\n"));
    // The walk has stopped at 3.eml, so 4.eml and 6.eml are not known yet. 2.txt was passed over
    // too but does not look like mail and is left out.
    QList<SkippedFile> skipped = reader.takeSkippedFiles();
    QCOMPARE(skipped.size(), 1);
    QCOMPARE(skipped[0].name, QStringLiteral("1.eml"));
    QCOMPARE(skipped[0].reason, QStringLiteral("no To line"));
    QVERIFY(reader.takeSkippedFiles().isEmpty()); // taken once

    // Skipped files are kept also when no sendable file follows them. 5.eml is empty and thus not
    // reported.
    QVERIFY(!reader.GetNext());
    skipped = reader.takeSkippedFiles();
    QCOMPARE(skipped.size(), 2);
    QCOMPARE(skipped[0].name, QStringLiteral("4.eml"));
    QCOMPARE(skipped[0].reason, QStringLiteral("no blank line after the header"));
    QCOMPARE(skipped[1].name, QStringLiteral("6.eml"));
    QCOMPARE(skipped[1].reason, QStringLiteral("no blank line after the header"));

    // A new send starts afresh.
    reader.rewind();
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.takeSkippedFiles().size(), 1);
    QVERIFY(!reader.GetNext());
    // 4.eml and 6.eml are still waiting to be taken at this point; rewinding drops them, so a
    // report from one send does not turn up in the next.
    reader.rewind();
    QVERIFY(reader.takeSkippedFiles().isEmpty());
}

void OutboxReaderTest::getNext_onAnEmptyListing()
{
    QTemporaryDir outbox;
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    QVERIFY(!reader.GetNext());
    // Zero means that no file has been looked at yet, as the count starts from 1.
    QCOMPARE(reader.fileIndex(), qsizetype(0));
}

void OutboxReaderTest::getNext_skipsFilesThatCannotBeRead()
{
    QTemporaryDir outbox;
    for (const char *name : { "a.eml", "b.eml", "c.eml" }) {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("From: f@x\r\nTo: t@y\r\nSubject: ") + name + "\r\n\r\nbody\r\n");
    }
    // The listing is made while the three files are still there. What happens to them afterwards
    // is unknown to it, so the reader meets names that no longer lead to a file.
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    QVERIFY(QFile::remove(outbox.filePath(QStringLiteral("a.eml"))));
    // A folder in place of a listed file: unreadable for root too.
    QVERIFY(QFile::remove(outbox.filePath(QStringLiteral("b.eml"))));
    // The name must be free before mkdir can take it, hence the removal just before. Taking away
    // read permission instead would not stop root from reading the file.
    QVERIFY(QDir(outbox.path()).mkdir(QStringLiteral("b.eml")));
    OutboxReader reader(listing);
    QVERIFY(reader.GetNext());
    QVERIFY(reader.message().mailText.contains("Subject: c.eml"));
    QCOMPARE(reader.fileIndex(), qsizetype(3));
    // The file that went away is passed over unnamed; the folder was listed as a file.
    const QList<SkippedFile> skipped = reader.takeSkippedFiles();
    QCOMPARE(skipped.size(), 1);
    QCOMPARE(skipped[0].name, QStringLiteral("b.eml"));
    QCOMPARE(skipped[0].reason, QStringLiteral("it is now a folder, not a file"));
}

void OutboxReaderTest::getNext_readsALongHeaderBlock()
{
    QTemporaryDir outbox;
    QFile file(outbox.filePath(QStringLiteral("long.eml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray text
        = "X-Filler: " + QByteArray(40000, 'f') + "\r\nFrom: a@x\r\nTo: b@y\r\n\r\nbody";
    file.write(text);
    // The object lives to the end of the test, so it has to be closed here; otherwise bytes still
    // in its buffer would be missing when the reader opens the file.
    file.close();
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    QVERIFY(reader.GetNext());
    // The filler puts From and To more than 40000 bytes into the file. They must be found there,
    // and the text must come back whole.
    QCOMPARE(reader.message().mailText, text);
}

void OutboxReaderTest::getNext_reachesEveryFileOfAnOutboxBeyond32767Files()
{
    // One more file than a 16-bit count can hold, and one more after that: the first and the
    // last two are sendable, the rest are empty, which keeps the walk quick.
    constexpr int files = 32769;
    QTemporaryDir outbox;
    QTemporaryDir elsewhere;
    const QByteArray folder = QFile::encodeName(outbox.path()) + '/';
    QElapsedTimer clock;
    clock.start();
    // The empty ones are names of one file: a link is quicker to make than a file.
    const QByteArray empty = QFile::encodeName(elsewhere.filePath(QStringLiteral("empty")));
    QVERIFY(writeFileNamed(empty, {}));
    for (int i = 0; i < files; ++i) {
        // Padded to five digits so that the order by name is the order by number: without the
        // zeros, "10" would come before "2".
        const QByteArray number = QByteArray::number(i).rightJustified(5, '0');
        const QByteArray path = folder + number + ".eml";
        if (i == 0 || i >= files - 2)
            QVERIFY(writeFileNamed(path, sendable(number)));
        else
            QCOMPARE(::link(empty.constData(), path.constData()), 0);
    }
    // restart() gives the time so far and sets the clock to zero, so the time printed at the end
    // covers listing and reading alone.
    const qint64 createdMs = clock.restart();

    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    QCOMPARE(listing.count(), qsizetype(files));
    // entry() counts from 0 while fileIndex() counts from 1: the file named 32767 is entry 32767
    // and has file index 32768, the first number that a signed 16-bit count cannot hold.
    QCOMPARE(listing.entry(files - 1), QStringLiteral("32768.eml"));
    OutboxReader reader(listing);
    QVERIFY(reader.GetNext());
    QVERIFY(reader.message().mailText.contains("Subject: 00000"));
    QVERIFY(reader.GetNext());
    QVERIFY(reader.message().mailText.contains("Subject: 32767"));
    QCOMPARE(reader.fileIndex(), qsizetype(32768));
    QVERIFY(reader.GetNext());
    QVERIFY(reader.message().mailText.contains("Subject: 32768"));
    QVERIFY(!reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(files));
    qInfo(
        "%d files: made in %lld ms, listed and read in %lld ms", files, createdMs, clock.elapsed());
}

void OutboxReaderTest::getNext_opensNamesThatAreNotUtf8_data()
{
    // Latin-1 names, as older systems write them: "caf\xe8" and "caf\xe9" are not UTF-8, and
    // both decode to the same "caf\uFFFD.eml".
    QTest::addColumn<QByteArrayList>("creationOrder");
    // The same three names are created in two orders, because a folder may give its entries in the
    // order in which they were made. The test expects one result for both.
    QTest::newRow("e-grave first") << QByteArrayList { "caf\xe8.eml", "caf\xe9.eml", "cafe.eml" };
    QTest::newRow("e-acute first") << QByteArrayList { "caf\xe9.eml", "cafe.eml", "caf\xe8.eml" };
}

void OutboxReaderTest::getNext_opensNamesThatAreNotUtf8()
{
    QFETCH(QByteArrayList, creationOrder);
    QTemporaryDir outbox;
    const QByteArray folder = QFile::encodeName(outbox.path()) + '/';
    // QTemporaryDir removes files by their decoded names, which these names are not.
    const auto removeFiles = qScopeGuard([&] {
        // Runs before the temporary folder is removed, because the guard was declared after it,
        // and also when a failed check leaves the test early. A name that was not created yet just
        // makes unlink() fail, which is of no matter here.
        for (const QByteArray &name : creationOrder)
            ::unlink((folder + name).constData());
    });
    for (const QByteArray &name : creationOrder)
        QVERIFY(writeFileNamed(folder + name, sendable(name)));
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    QCOMPARE(listing.count(), qsizetype(3));
    // Shown decoded, in the order of the decoded names; the two that decode alike are
    // ordered by their bytes, whatever order the folder gives them in.
    QCOMPARE(listing.entry(0), QStringLiteral("cafe.eml"));
    // Two entries look the same, so the shown name cannot lead back to the file; the reader has to
    // open it by the bytes the folder gave.
    QCOMPARE(listing.entry(1), QStringLiteral("caf\uFFFD.eml"));
    QCOMPARE(listing.entry(2), QStringLiteral("caf\uFFFD.eml"));
    OutboxReader reader(listing);
    // In byte order e8 comes before e9. The subject holds the raw name, so comparing the texts
    // proves that each of the two files was opened once and neither of them twice.
    for (const QByteArray name : { "cafe.eml", "caf\xe8.eml", "caf\xe9.eml" }) {
        // The name is given in hex because its bytes may not be valid text for a test log.
        QVERIFY2(reader.GetNext(), name.toHex().constData());
        QCOMPARE(reader.message().mailText, sendable(name));
    }
    QVERIFY(!reader.GetNext());
}

void OutboxReaderTest::getNext_passesOverAPipeWithoutWaiting_data()
{
    QTest::addColumn<bool>("throughALink");
    QTest::newRow("pipe in the file's place") << false;
    // The listing follows links, so a link may stand for an outbox file; what it points to
    // is what counts.
    QTest::newRow("link to a pipe in the file's place") << true;
}

void OutboxReaderTest::getNext_passesOverAPipeWithoutWaiting()
{
    QFETCH(bool, throughALink);
    QTemporaryDir outbox;
    QTemporaryDir elsewhere;
    const QByteArray folder = QFile::encodeName(outbox.path()) + '/';
    for (const char *name : { "a.eml", "b.eml", "c.eml" })
        QVERIFY(writeFileNamed(folder + name, sendable(name)));
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));

    // After the listing was read, b.eml becomes a pipe. Whoever opens it for reading is sent
    // a sendable message, so a reader that opens and reads the pipe is seen, not stuck.
    const QByteArray listed = folder + "b.eml";
    // With a link, the pipe lies outside the outbox and the link takes the listed name. Without
    // one, the pipe itself takes that name.
    const QByteArray pipe
        = throughALink ? QFile::encodeName(elsewhere.filePath(QStringLiteral("pipe"))) : listed;
    // mkfifo() and symlink() both fail on a name that exists, so the file has to go first.
    QCOMPARE(::unlink(listed.constData()), 0);
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    if (throughALink)
        QCOMPARE(::symlink(pipe.constData(), listed.constData()), 0);
    // Set up after the pipe exists, and alive until the test ends, so it is there whenever the
    // reader might open the pipe.
    const PipeFeeder feeder(pipe, sendable("from the pipe"));

    // A reader that waited on the pipe would be set free by the feeder and send its message:
    // the files read and the reason below tell, not the time it took.
    OutboxReader reader(listing);
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.message().mailText, sendable("a.eml"));
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.message().mailText, sendable("c.eml"));
    QCOMPARE(reader.fileIndex(), qsizetype(3));
    QVERIFY(!reader.GetNext());
    const QList<SkippedFile> skipped = reader.takeSkippedFiles();
    QCOMPARE(skipped.size(), 1);
    QCOMPARE(skipped[0].name, QStringLiteral("b.eml"));
    // The reason is the same for both rows: a link is followed, and the report names what it leads
    // to.
    QCOMPARE(skipped[0].reason, QStringLiteral("it is now a named pipe (FIFO), not a file"));
}

// A file larger than the whole-read limit is read only up to its blank line: the envelope
// and the Bcc fields are those of the whole file, the text stays on disk; one whose blank line
// does not come within maximumHeaderBlock is passed over, as one without a blank line is.
void OutboxReaderTest::largeFile_onlyItsHeaderIsRead()
{
    QTemporaryDir outbox;
    const QByteArray header
        = "From: A <a@x.example>\r\nTo: b@y.example\r\nBcc: c@z.example\r\n\r\n";
    const auto put = [&](const char *name, const QByteArray &bytes) {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    // 3 MiB of text after the header, against a limit of 1 MiB set below.
    put("1.eml", header + QByteArray(3 << 20, 'x'));
    // The filler alone is as long as the greatest header block and has no line end in it, so the
    // blank line lies beyond what the reader looks at. The sound header after it must not be
    // found.
    put("2.eml", QByteArray(OutboxReader::maximumHeaderBlock, 'h') + "\r\n" + header);
    put("3.eml", header + "small");
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    reader.setWholeReadLimit(1 << 20);

    QVERIFY(reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(1));
    // This speaks of the reader's current message, so the checks through it stand before the next
    // GetNext(), which moves on to another file.
    const OutboxMessage &large = reader.message();
    // An empty mailText with textFile set marks a message whose text is still on disk. For a small
    // file it is the other way round, as the third file shows.
    QVERIFY(large.mailText.isEmpty());
    QVERIFY(large.textFile);
    QCOMPARE(large.textFile->path(), QFile::encodeName(outbox.filePath(QStringLiteral("1.eml"))));
    // The size is that of the whole file, header and text, although no more than the header has
    // been read.
    QCOMPARE(large.textFile->size(), header.size() + (3 << 20));
    QCOMPARE(large.mailFrom, QByteArray("A <a@x.example>"));
    QCOMPARE(large.forwardPaths, QByteArrayList({ "b@y.example", "c@z.example" }));
    QVERIFY(large.hasBlindCopies);

    QVERIFY(reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(3));
    QCOMPARE(reader.message().mailText, header + "small");
    QVERIFY(!reader.message().textFile);
    QVERIFY(!reader.GetNext());
}

namespace {

// Counts the entries of the folder in which Linux lists the process's open descriptors. "." and
// "..", and the descriptor that reads the folder, are counted as well, but equally in each call,
// so the difference between two calls is exact.
int openDescriptors()
{
    DIR *const folder = ::opendir("/proc/self/fd");
    if (!folder)
        return -1;
    int count = 0;
    while (::readdir(folder))
        ++count;
    ::closedir(folder);
    return count;
}

} // namespace

// A large file stays open from its header read on, so that its text is sent from the file
// that was read; but only the current message's: an outbox of any number of large files
// holds one descriptor at most, and none once the session lets go of it.
void OutboxReaderTest::largeFiles_onlyTheCurrentOneIsHeldOpen()
{
    QTemporaryDir outbox;
    constexpr int files = 40;
    for (int i = 0; i < files; ++i) {
        // Two digits with a leading zero, 00 to 39. The text of 8192 bytes puts each file over the
        // limit of 4096 set below, so that it is held open and not read whole.
        QFile file(outbox.filePath(QStringLiteral("%1.eml").arg(i, 2, 10, QLatin1Char('0'))));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("From: a@x.example\r\nTo: b@y.example\r\n\r\n" + QByteArray(8192, 'x'));
    }
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    reader.setWholeReadLimit(4096);
    // Taken with the listing and the reader already made, so that the later differences come from
    // message files alone. Without /proc the count is -1, and the next check stops the test.
    const int before = openDescriptors();
    QVERIFY(before > 0);
    for (int i = 0; i < files; ++i) {
        QVERIFY(reader.GetNext());
        QVERIFY(reader.message().textFile);
        // One more than before in each round, not one more per round: moving on must close the
        // file before it.
        QCOMPARE(openDescriptors(), before + 1);
    }
    QVERIFY(!reader.GetNext());
    QCOMPARE(openDescriptors(), before);

    reader.rewind();
    QVERIFY(reader.GetNext());
    // Copying the pointer makes a second owner, as a session does while it sends. release() then
    // gives up the reader's share, and the file stays open for the one that is left.
    std::shared_ptr<const OpenOutboxFile> held = reader.message().textFile;
    reader.release();
    QVERIFY(!reader.message().textFile);
    QCOMPARE(openDescriptors(), before + 1); // the data being sent still has it
    // No value means that the file is as it was when its header was read; the check still works
    // after the reader has let go.
    QVERIFY(held->check() == std::nullopt);
    // Proves that the reader kept no hidden share; resetting this pointer must therefore close the
    // descriptor.
    QCOMPARE(held.use_count(), 1);
    held.reset();
    QCOMPARE(openDescriptors(), before);
}

// A file written to in the very clock tick in which its header was read: where the file
// system stamps times from the coarse clock, its times would not tell, were its status not
// taken once that tick is over.
void OutboxReaderTest::largeFile_rewrittenRightAfterItsRead_isSeenChanged()
{
    QTemporaryDir outbox;
    const QString path = outbox.filePath(QStringLiteral("m.eml"));
    const QByteArray text = "From: a@x.example\r\nTo: b@y.example\r\n\r\nbody\r\n";
    OutboxListing listing;
    // Whether the write falls into the same clock tick as the read is a matter of timing, so one
    // round could pass by luck. The file is written anew and listed again each time.
    for (int round = 0; round < 50; ++round) {
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(text), text.size());
        }
        QVERIFY(!listing.setPath(outbox.path()));
        OutboxReader reader(listing);
        // With a limit of 0, even this small file is held open instead of being read whole, which
        // gives it a textFile to check.
        reader.setWholeReadLimit(0);
        QVERIFY(reader.GetNext());
        QVERIFY(reader.message().textFile);
        // Must come before the write: it shows that the file counts as unchanged until then, so
        // that the later result is due to the one byte.
        QVERIFY(reader.message().textFile->check() == std::nullopt);
        // Opened without O_TRUNC, so that the size stays the same and cannot give the change away.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
        QVERIFY(fd >= 0);
        QCOMPARE(::pwrite(fd, "B", 1, text.indexOf("b@")), ssize_t(1));
        QCOMPARE(::close(fd), 0);
        const TextStatus seen = reader.message().textFile->check();
        // The round goes into the message because a failure may show in just some of them. The
        // first condition guards the second: without a status there is no kind to look at.
        QVERIFY2(
            seen && seen->kind == TextFault::Kind::Changed, qPrintable(QString::number(round)));
    }
}

// Runs the tests with a QCoreApplication, so that no display is needed. The moc file is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(OutboxReaderTest)
#include "tst_outboxreader.moc"
