// SPDX-License-Identifier: GPL-3.0-or-later
// The replies of an SMTP server gathered from its bytes, however they were split, and their codes.
#include "smtp/SmtpReply.h"

#include <QTest>

using namespace tandemlark;

namespace {

// Both limits come from the gatherer itself, so the boundary rows below follow a change of them.
// The refusal texts in gatherer_data() spell out 65536 and 1000, so a changed limit means looking
// at those texts too.
constexpr qsizetype longestLine = ReplyGatherer::maximumLine;
constexpr int mostLines = ReplyGatherer::maximumLines;

QByteArray lines(const QByteArray &line, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += line;
    return bytes;
}

// Every byte becomes an array of its own. QByteArray(1, c) takes the length from the 1, so a NUL
// byte would be kept like the others.
QByteArrayList byteByByte(const QByteArray &bytes)
{
    QByteArrayList pieces;
    for (const char c : bytes)
        pieces.push_back(QByteArray(1, c));
    return pieces;
}

} // namespace

class SmtpReplyTest : public QObject {
    Q_OBJECT
private slots:
    void replyCode_data();
    void replyCode();
    void gatherer_data();
    void gatherer();
    void clear_forgetsAPartialReply();
};

void SmtpReplyTest::replyCode_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("code");
    QTest::newRow("plain") << QByteArray("250 ok\r\n") << 250;
    QTest::newRow("code alone") << QByteArray("250\r\n") << 250;
    QTest::newRow("no line end") << QByteArray("354 go") << 354;
    QTest::newRow("multi-line") << QByteArray("250-a\r\n250-b\r\n250 c\r\n") << 250;
    QTest::newRow("first line decides") << QByteArray("220-a\r\n554 no\r\n") << 220;
    // Three characters are read and the fourth is not looked at, so 2500 gives 250.
    QTest::newRow("four digits") << QByteArray("2500 ok\r\n") << 250;
    // The third character is the CR, which is no digit, so the result is -1 and not 25.
    QTest::newRow("two digits") << QByteArray("25\r\n") << -1;
    QTest::newRow("letters after the code") << QByteArray("220ready\r\n") << 220;
    QTest::newRow("letters after the code, no space") << QByteArray("250OK\r\n") << 250;
    QTest::newRow("not digits") << QByteArray("abc def\r\n") << -1;
    QTest::newRow("space first") << QByteArray(" 250 ok\r\n") << -1;
    QTest::newRow("empty line") << QByteArray("\r\n") << -1;
    QTest::newRow("nothing") << QByteArray() << -1;
}

void SmtpReplyTest::replyCode()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, code);
    // The qualification is needed: inside the class, the plain name finds the test slot
    // replyCode() and hides the function under test.
    QCOMPARE(tandemlark::replyCode(reply), code);
}

// Each piece is appended and every reply then complete is taken, as the session does on each
// arrival; a refusal ends the feeding, as it ends the session's connection.
void SmtpReplyTest::gatherer_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<QString>("refusal"); // the start of its text; empty: none
    QTest::addColumn<qsizetype>("held"); // the bytes still held at the end

    const QString longLine = QStringLiteral("The server sent a reply line longer than 65536 bytes");
    const QString manyLines = QStringLiteral("The server sent a reply of more than 1000 lines");

    QTest::newRow("one line") << QByteArrayList { "250 ok\r\n" } << QByteArrayList { "250 ok\r\n" }
                              << QString() << qsizetype(0);
    QTest::newRow("split between CR and LF")
        << QByteArrayList { "250 ok\r", "\n" } << QByteArrayList { "250 ok\r\n" } << QString()
        << qsizetype(0);
    QTest::newRow("multi-line byte by byte")
        << byteByByte("250-a\r\n250-b\r\n250 c\r\n")
        << QByteArrayList { "250-a\r\n250-b\r\n250 c\r\n" } << QString() << qsizetype(0);
    QTest::newRow("multi-line across pieces")
        << QByteArrayList { "250-a\r\n", "250-b\r\n", "250 c\r\n" }
        << QByteArrayList { "250-a\r\n250-b\r\n250 c\r\n" } << QString() << qsizetype(0);
    QTest::newRow("two replies in one piece")
        << QByteArrayList { "220 hi\r\n250 ok\r\n" }
        << QByteArrayList { "220 hi\r\n", "250 ok\r\n" } << QString() << qsizetype(0);
    // Held at the end is the start of the second reply: 7 bytes of "250-a" with its CR LF and 5 of
    // "250 b", 12 in all.
    QTest::newRow("a reply and the start of the next")
        << QByteArrayList { "220 hi\r\n250-a\r\n250 b" } << QByteArrayList { "220 hi\r\n" }
        << QString() << qsizetype(12);
    QTest::newRow("unfinished multi-line reply is held")
        << QByteArrayList { "250-a\r\n250-b\r\n" } << QByteArrayList {} << QString()
        << qsizetype(14);
    // The line is "250-a\n250 b", a continuation: the reply goes on.
    QTest::newRow("a bare LF ends no line")
        << QByteArrayList { "250-a\n250 b\r\n" } << QByteArrayList {} << QString() << qsizetype(13);
    // A hyphen continues a reply only as the fourth character. Here the fourth is a 0, so the
    // first line is a whole reply and two replies come out.
    QTest::newRow("four digits and a hyphen continue nothing")
        << QByteArrayList { "2500-x\r\n250 y\r\n" } << QByteArrayList { "2500-x\r\n", "250 y\r\n" }
        << QString() << qsizetype(0);
    // The length is given because the literal holds a NUL, where a plain conversion would stop: 8
    // bytes in the first line and 7 in the second make 15.
    const QByteArray binaryReply("250-\0\xff\r\n250 \x80\r\n", 15);
    QTest::newRow("bytes kept as they came")
        << QByteArrayList { binaryReply } << QByteArrayList { binaryReply } << QString()
        << qsizetype(0);

    // The limit counts the code and the space but not the CR LF: 4 bytes and longestLine - 4 more
    // reach it exactly.
    const QByteArray longest = "250 " + QByteArray(longestLine - 4, 'x');
    QTest::newRow("longest line, its end still to come")
        << QByteArrayList { longest } << QByteArrayList {} << QString() << longestLine;
    QTest::newRow("longest line") << QByteArrayList { longest, "\r\n" }
                                  << QByteArrayList { longest + "\r\n" } << QString()
                                  << qsizetype(0);
    QTest::newRow("over-long line")
        << QByteArrayList { longest + 'x' } << QByteArrayList {} << longLine << longestLine + 1;
    // A refusal leaves the bytes where they are: 7 of the complete first line and longestLine + 1
    // of the second make longestLine + 8.
    QTest::newRow("over-long line behind complete ones")
        << QByteArrayList { "250-a\r\n" + longest + 'x' } << QByteArrayList {} << longLine
        << longestLine + 8;
    QTest::newRow("over-long line behind a reply")
        << QByteArrayList { "220 hi\r\n", longest + 'x' } << QByteArrayList { "220 hi\r\n" }
        << longLine << longestLine + 1;

    // The last line counts as well: mostLines - 1 continuations and the final line are exactly
    // mostLines, which is still accepted.
    const QByteArray most = lines("250-a\r\n", mostLines - 1) + "250 b\r\n";
    QTest::newRow("most lines") << QByteArrayList { most } << QByteArrayList { most } << QString()
                                << qsizetype(0);
    QTest::newRow("most lines, twice")
        << QByteArrayList { most + most } << QByteArrayList { most, most } << QString()
        << qsizetype(0);
    QTest::newRow("too many lines")
        << QByteArrayList { lines("250-a\r\n", mostLines) + "250 b\r\n" } << QByteArrayList {}
        << manyLines << qsizetype(7 * (mostLines + 1));
    // Two halves reach the limit without a refusal and the single line after them passes it, so
    // the count has to carry over from one piece to the next. The lines have 7 bytes each, which
    // gives the size held.
    QTest::newRow("too many lines across pieces") << QByteArrayList {
        lines("250-a\r\n", mostLines / 2), lines("250-a\r\n", mostLines / 2), "250-a\r\n"
    } << QByteArrayList {} << manyLines << qsizetype(7 * (mostLines + 1));
}

void SmtpReplyTest::gatherer()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArrayList, replies);
    QFETCH(QString, refusal);
    QFETCH(qsizetype, held);

    ReplyGatherer gatherer;
    QByteArrayList taken;
    QString refused;
    for (const QByteArray &piece : pieces) {
        gatherer.append(piece);
        // One piece can complete several replies, so take() is called until it gives neither a
        // reply nor a refusal. Without the loop, "two replies in one piece" would leave the second
        // one held.
        for (;;) {
            const ReplyGatherer::Taken next = gatherer.take();
            if (!next.refusal.isEmpty()) {
                QVERIFY(!next.reply);
                refused = next.refusal;
                break;
            }
            if (!next.reply)
                break;
            taken.push_back(*next.reply);
        }
        if (!refused.isEmpty())
            break;
    }
    QCOMPARE(taken, replies);
    if (refusal.isEmpty())
        QCOMPARE(refused, QString());
    else
        QVERIFY2(refused.startsWith(refusal), qPrintable(refused));
    // Checked after a refusal too, so the rows also fix that refusing a reply drops none of its
    // bytes.
    QCOMPARE(gatherer.size(), held);
    QCOMPARE(gatherer.isEmpty(), held == 0);
}

// A new session starts on a clean slate: no byte and no line count of the last one remains.
void SmtpReplyTest::clear_forgetsAPartialReply()
{
    ReplyGatherer gatherer;
    gatherer.append(lines("250-a\r\n", mostLines));
    // The partial reply stands right at the line limit, and take() has looked at it without
    // completing it. A count kept across clear() would therefore show in what follows.
    QVERIFY(!gatherer.take().reply);
    gatherer.clear();
    QVERIFY(gatherer.isEmpty());

    // Again a reply of exactly the most lines: if even one line of the old reply were still
    // counted, this one would be refused.
    const QByteArray most = lines("220-b\r\n", mostLines - 1) + "220 c\r\n";
    gatherer.append(most);
    const ReplyGatherer::Taken taken = gatherer.take();
    QCOMPARE(taken.refusal, QString());
    QCOMPARE(taken.reply, std::optional<QByteArray>(most));
    QVERIFY(gatherer.isEmpty());
}

QTEST_GUILESS_MAIN(SmtpReplyTest)
#include "tst_smtpreply.moc"
