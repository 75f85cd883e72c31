// SPDX-License-Identifier: GPL-3.0-or-later
// Making message data transparent piece by piece, and leaving out a header field on the way:
// the bytes are those of the whole-text forms, wherever the pieces are cut.
#include "outbox/HeaderFieldFilter.h"
#include "smtp/DataEncoder.h"
#include "smtp/Transparency.h"
#include "support/WireReference.h"

#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// Feeds the pieces in order to one encoder, which appends to wire, so state such as a CR at the
// end of a piece carries over to the next. finish() hands back the closing bytes instead of
// appending them, hence the sum.
QByteArray encodePieces(const QList<QByteArrayView> &pieces)
{
    DataEncoder encoder;
    QByteArray wire;
    for (const QByteArrayView piece : pieces)
        encoder.encode(piece, wire);
    return wire + encoder.finish();
}

// One filter sees all pieces and appends what it keeps to out. Unlike the encoder's, this finish()
// writes into the same buffer: it is where bytes still held back at the end of the text come out.
QByteArray filterPieces(const QList<QByteArrayView> &pieces, const QByteArray &field = "Bcc")
{
    HeaderFieldFilter filter(field);
    QByteArray out;
    for (const QByteArrayView piece : pieces)
        filter.filter(piece, out);
    filter.finish(out);
    return out;
}

// Labels a failure with the text and its cut. Percent encoding makes line breaks readable (CR LF
// becomes %0D%0A) and keeps a NUL from ending the C string early.
QByteArray where(const QByteArray &text, const QList<qsizetype> &cut)
{
    return text.toPercentEncoding() + ' ' + describeCut(cut);
}

// QFAIL returns from this helper only, not from the test that called it. A caller that loops has
// to look at currentTestFailed() itself.
void checkEncoderEveryCut(const QByteArray &text)
{
    const QByteArray expected = smtpData(text);
    for (const QList<qsizetype> &cut : cutsOf(text.size())) {
        const QByteArray wire = encodePieces(piecesOf(text, cut));
        if (wire != expected)
            QFAIL(where(text, cut).constData());
    }
}

void checkFilterEveryCut(const QByteArray &text, const QByteArray &field)
{
    // The reference works on the uncut text, so one expected value serves for all the cuts.
    const QByteArray expected = referenceLeaveOutField(text, field);
    for (const QList<qsizetype> &cut : cutsOf(text.size(), 12)) {
        const QByteArray out = filterPieces(piecesOf(text, cut), field);
        if (out != expected)
            QFAIL(where(text, cut).constData());
    }
}

} // namespace

class DataEncoderTest : public QObject {
    Q_OBJECT
private slots:
    void encode_data();
    void encode();
    void everyShortTextMatchesSmtpData();
    void largeTextInOddPieces();
    void finishStartsTheNextMessage();
    void smallPiecesGrowTheBufferByDoubling();
    void leaveOut_data();
    void leaveOut();
    void everyShortHeaderMatchesTheReference();
    void filterThenEncode();
};

void DataEncoderTest::encode_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("wire");

    // The wire bytes of each row are written out by hand (RFC 5321, sections 2.3.8, 4.5.2).
    QTest::newRow("empty") << QByteArray() << QByteArray("\r\n.\r\n");
    QTest::newRow("one line without a break") << QByteArray("abc") << QByteArray("abc\r\n.\r\n");
    // The text's own CR LF does not count as the start of the end marker: CR LF "." CR LF is added
    // in full, which leaves an empty line before the dot.
    QTest::newRow("ends with CR LF") << QByteArray("abc\r\n") << QByteArray("abc\r\n\r\n.\r\n");
    QTest::newRow("lone dot") << QByteArray(".") << QByteArray("..\r\n.\r\n");
    QTest::newRow("dot line") << QByteArray("a\r\n.\r\nb") << QByteArray("a\r\n..\r\nb\r\n.\r\n");
    QTest::newRow("two dots first") << QByteArray("..x") << QByteArray("...x\r\n.\r\n");
    QTest::newRow("dot inside a line") << QByteArray("a.b") << QByteArray("a.b\r\n.\r\n");
    QTest::newRow("bare LF") << QByteArray("a\nb") << QByteArray("a\r\nb\r\n.\r\n");
    QTest::newRow("bare CR") << QByteArray("a\rb") << QByteArray("a\r\nb\r\n.\r\n");
    // Only CR followed by LF is a pair. In the reverse order each byte is a break of its own, so
    // "\n\r" becomes two CR LF.
    QTest::newRow("LF CR is two breaks")
        << QByteArray("a\n\rb") << QByteArray("a\r\n\r\nb\r\n.\r\n");
    // The first CR stands alone and the second pairs with the LF, which makes two breaks and not
    // three.
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QByteArray("a\r\n\r\nb\r\n.\r\n");
    QTest::newRow("ends with CR") << QByteArray("a\r") << QByteArray("a\r\n\r\n.\r\n");
    QTest::newRow("ends with LF") << QByteArray("a\n") << QByteArray("a\r\n\r\n.\r\n");
    // A dot is doubled at the start of the text and after a bare LF, a bare CR or a CR LF alike,
    // since each of them becomes a CR LF on the wire.
    QTest::newRow("dot after every kind of break")
        << QByteArray(".a\n.b\r.c\r\n.d") << QByteArray("..a\r\n..b\r\n..c\r\n..d\r\n.\r\n");
    // Once the bare LFs become CR LF, the lone dot would be a line of its own and end the data
    // early. Doubled, it leaves the MAIL FROM line as plain message text.
    QTest::newRow("smuggled end of data") << QByteArray("a\n.\nMAIL FROM:<x>\r\n")
                                          << QByteArray("a\r\n..\r\nMAIL FROM:<x>\r\n\r\n.\r\n");
    // The lengths are given because the literals begin with a NUL, at which a plain
    // QByteArray(const char *) would stop: 4 bytes of text, and 9 on the wire with the 5 of the
    // end marker.
    QTest::newRow("NUL and 8-bit bytes")
        << QByteArray("\0\xe9\r\n", 4) << QByteArray("\0\xe9\r\n\r\n.\r\n", 9);
}

void DataEncoderTest::encode()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, wire);
    QCOMPARE(smtpData(text), wire); // the whole-text form the streaming one must match
    QCOMPARE(encodePieces({ text }), wire);
    checkEncoderEveryCut(text);
}

// Every text of up to six bytes of ".", CR, LF and "a", in every cut.
void DataEncoderTest::everyShortTextMatchesSmtpData()
{
    // The callback still counts after a failure but checks nothing more, so one bad text gives one
    // message. The total is 4^0 + 4^1 + ... + 4^6 = 5461, which shows that no text was left out.
    int texts = 0;
    forEachText("a.\r\n", 6, [&](const QByteArray &text) {
        ++texts;
        if (!QTest::currentTestFailed())
            checkEncoderEveryCut(text);
    });
    QCOMPARE(texts, 5461);
}

void DataEncoderTest::largeTextInOddPieces()
{
    QByteArray text;
    const char *const breaks[] = { "\r\n", "\n", "\r", "\r\r\n", "\n\r" };
    // Every fifth line starts with a dot and the five breaks take turns. Line lengths run from 0
    // to 299, so the breaks drift across the piece boundaries, and each 300th line is a lone dot.
    for (int line = 0; text.size() < 1024 * 1024; ++line)
        text += (line % 5 == 0 ? "." : "") + QByteArray(line % 300, 'x') + breaks[line % 5];
    const QByteArray expected = smtpData(text);
    for (const qsizetype step : { 1, 4095, 4096, 65536, 65537 }) {
        QList<qsizetype> sizes;
        // The last piece takes what is left, so the sizes add up to exactly text.size().
        for (qsizetype at = 0; at < text.size(); at += step)
            sizes.push_back(qMin(step, text.size() - at));
        QVERIFY2(
            encodePieces(piecesOf(text, sizes)) == expected, QByteArray::number(step).constData());
    }
}

void DataEncoderTest::finishStartsTheNextMessage()
{
    DataEncoder encoder;
    QByteArray wire;
    encoder.encode("first\r", wire); // a CR whose pair never comes
    wire += encoder.finish();
    // If the CR from before finish() were still remembered, this LF would be taken as its second
    // half and the empty first line would vanish.
    encoder.encode("\n.second", wire);
    wire += encoder.finish();
    QCOMPARE(wire, smtpData("first\r") + smtpData("\n.second"));
}

// Many small pieces into one buffer must not reallocate it for each piece (copying all of it
// every time); its room grows by doubling.
void DataEncoderTest::smallPiecesGrowTheBufferByDoubling()
{
    DataEncoder encoder;
    QByteArray wire;
    int growths = 0;
    for (int i = 0; i < 200000; ++i) {
        const qsizetype room = wire.capacity();
        // Every fortieth piece is a LF, which grows to two bytes on the wire.
        encoder.encode(i % 40 == 39 ? "\n" : "x", wire);
        growths += wire.capacity() != room;
    }
    // 200000 pieces hold 5000 LFs, so 205000 bytes are due. finish() is not called, so no end
    // marker is counted.
    QCOMPARE(wire.size(), 200000 + 200000 / 40);
    // Doubling from one byte reaches 205000 in about 18 steps; 64 leaves room for other growth
    // patterns yet is far below one growth per piece.
    QVERIFY2(growths <= 64, QByteArray::number(growths).constData());
}

void DataEncoderTest::leaveOut_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("sent");

    // Begins with the empty line that ends the header. The Bcc line after it is message text and
    // has to survive in every row that uses it.
    const QByteArray body = "\r\nBcc: body@x\r\n";
    QTest::newRow("no Bcc") << "From: a@x\r\nTo: b@y\r\n" + body
                            << "From: a@x\r\nTo: b@y\r\n" + body;
    QTest::newRow("Bcc line") << "From: a@x\r\nBcc: c@z\r\nTo: b@y\r\n" + body
                              << "From: a@x\r\nTo: b@y\r\n" + body;
    QTest::newRow("folded Bcc") << "From: a@x\r\nBcc: c@z,\r\n d@z,\r\n\te@z\r\nTo: b@y\r\n" + body
                                << "From: a@x\r\nTo: b@y\r\n" + body;
    QTest::newRow("first and last line")
        << "bcc: c@z\r\nFrom: a@x\r\nBCC:d@z\r\n" + body << "From: a@x\r\n" + body;
    QTest::newRow("blank before the colon")
        << "Bcc \t: c@z\r\nTo: b@y\r\n" + body << "To: b@y\r\n" + body;
    QTest::newRow("two Bcc lines")
        << "Bcc: c@z\r\nBcc: d@z\r\nTo: b@y\r\n" + body << "To: b@y\r\n" + body;
    QTest::newRow("empty Bcc") << "To: b@y\r\nBcc:\r\n" + body << "To: b@y\r\n" + body;
    // A folded line shares the fate of the field it continues: " c@z" stays with To although a Bcc
    // follows.
    QTest::newRow("folded line of a kept field")
        << "To: b@y,\r\n c@z\r\nBcc: d@z\r\n" + body << "To: b@y,\r\n c@z\r\n" + body;
    QTest::newRow("other names that begin alike")
        << "Bccx: 1\r\nBc: 2\r\nXBcc: 3\r\nBcc-Note: 4\r\n" + body
        << "Bccx: 1\r\nBc: 2\r\nXBcc: 3\r\nBcc-Note: 4\r\n" + body;
    QTest::newRow("Bcc without a colon") << "Bcc c@z\r\n" + body << "Bcc c@z\r\n" + body;
    QTest::newRow("only in the header block") << QByteArray("To: b@y\r\n\r\nBcc: c@z\r\n \r\n")
                                              << QByteArray("To: b@y\r\n\r\nBcc: c@z\r\n \r\n");
    // Bare breaks separate header lines too, but the filter passes kept ones on unchanged; turning
    // them into CR LF is the encoder's work.
    QTest::newRow("bare LF ends a line as on the wire")
        << QByteArray("Subject: s\nBcc: c@z\n more\rTo: b@y\n\nBcc: body\n")
        << QByteArray("Subject: s\nTo: b@y\n\nBcc: body\n");
    QTest::newRow("empty line after a Bcc ends the header")
        << QByteArray("Bcc: c@z\r\n\r\n body\r\n") << QByteArray("\r\n body\r\n");
    QTest::newRow("file that ends in a Bcc line")
        << QByteArray("To: b@y\r\nBcc: c@z") << QByteArray("To: b@y\r\n");
    // A name at the very end might still have become a Bcc field. Without a colon it is not one,
    // so the held bytes must come out in finish().
    QTest::newRow("file that ends in a name")
        << QByteArray("To: b@y\r\nBcc") << QByteArray("To: b@y\r\nBcc");
    QTest::newRow("empty file") << QByteArray() << QByteArray();
    // A kept line ending in a bare CR, a Bcc, then an empty line: the CR must not pair with
    // what follows the Bcc, or the empty line is lost and the body's first line joins the header.
    QTest::newRow("bare CR, Bcc, empty line of a bare LF")
        << QByteArray("From:n@e\r\nTo:r\r\nB\rBcc:\n\nBcc:\r\n\r\n")
        << QByteArray("From:n@e\r\nTo:r\r\nB\r\n\nBcc:\r\n\r\n");
    QTest::newRow("bare CR, folded Bcc, empty line of a bare LF")
        << QByteArray("X: 1\rBcc: c@z\n d@z\n\nBcc: body\n") << QByteArray("X: 1\r\n\nBcc: body\n");
    // However many fields are dropped in a row, the bare CR is completed with a single LF; a
    // second one would add an empty line.
    QTest::newRow("bare CR, two Bcc, empty line of CR LF") << QByteArray(
        "X: 1\rBcc: c@z\rbcc: d@z\r\n\r\nBcc: body\r\n") << QByteArray("X: 1\r\n\r\nBcc: body\r\n");
    QTest::newRow("bare CR, Bcc, a kept line")
        << QByteArray("X: 1\rBcc: c@z\nTo: b@y\n\nbody") << QByteArray("X: 1\r\nTo: b@y\n\nbody");
    // The first CR is followed by a kept line and passes as it is. The second stands before a
    // dropped Bcc and gets its LF.
    QTest::newRow("bare CR before a kept line stays bare")
        << QByteArray("X: 1\rTo: b@y\rBcc: c@z\n\nbody") << QByteArray("X: 1\rTo: b@y\r\n\nbody");
    // One blank beyond the limit: the line is then no longer taken for the field and is kept
    // whole, although a colon follows.
    const QByteArray manyBlanks(HeaderFieldFilter::maximumNameSpace + 1, ' ');
    QTest::newRow("more blanks than a line holds")
        << "Bcc" + manyBlanks + ": c@z\r\n" + body << "Bcc" + manyBlanks + ": c@z\r\n" + body;
}

void DataEncoderTest::leaveOut()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, sent);
    QCOMPARE(filterPieces({ text }), sent);
    // Holds the reference to the handwritten rows as well, since the exhaustive test below relies
    // on it alone.
    QCOMPARE(referenceLeaveOutField(text, "Bcc"), sent);
    for (const QList<qsizetype> &cut : cutsOf(text.size(), 0)) {
        if (filterPieces(piecesOf(text, cut)) != sent)
            QFAIL(where(text, cut).constData());
    }
}

// Every header of up to five bytes built from a two-letter field name, a colon, blanks and
// line breaks, in every cut.
void DataEncoderTest::everyShortHeaderMatchesTheReference()
{
    int texts = 0;
    forEachText("bC: \r\n", 5, [&](const QByteArray &text) {
        ++texts;
        if (!QTest::currentTestFailed())
            checkFilterEveryCut(text, "Bc");
    });
    // Six different bytes in lengths 0 to 5: 6^0 + 6^1 + ... + 6^5 = 9331.
    QCOMPARE(texts, 9331);
}

// The filter in front of the encoder: the wire is smtpData of the text without the field.
void DataEncoderTest::filterThenEncode()
{
    const QByteArray text
        = "From: a@x\nBcc: c@z,\r\n\td@z\r.Dot: 1\r\nTo: b@y\r\n\r\n.body\nBcc: x\r";
    const QByteArray expected = smtpData(referenceLeaveOutField(text, "Bcc"));
    // Checks the two whole-text helpers by hand first. With the folded Bcc gone, ".Dot" follows
    // the LF of the From line, so its dot is doubled; the Bcc in the body stays.
    QCOMPARE(expected,
        QByteArray("From: a@x\r\n..Dot: 1\r\nTo: b@y\r\n\r\n..body\r\nBcc: x\r\n\r\n.\r\n"));
    for (const QList<qsizetype> &cut : cutsOf(text.size(), 0)) {
        HeaderFieldFilter filter("Bcc");
        DataEncoder encoder;
        QByteArray wire;
        QByteArray passed;
        for (const QByteArrayView piece : piecesOf(text, cut)) {
            // The filter appends, so without this the bytes of earlier pieces would be encoded
            // again.
            passed.clear();
            filter.filter(piece, passed);
            encoder.encode(passed, wire);
        }
        passed.clear();
        // The filter has to finish first: what it still held must pass through the encoder before
        // encoder.finish() writes the end marker.
        filter.finish(passed);
        encoder.encode(passed, wire);
        wire += encoder.finish();
        if (wire != expected)
            QFAIL(where(text, cut).constData());
    }
}

QTEST_GUILESS_MAIN(DataEncoderTest)
#include "tst_dataencoder.moc"
