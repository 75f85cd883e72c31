// SPDX-License-Identifier: GPL-3.0-or-later
#include "WireReference.h"

#include <QRegularExpression>

namespace tandemlark::test {

namespace {

// Computes expected results by scanning a complete buffer from one line start to the next, with no
// state kept between calls. referenceDecode() takes a POP3 body apart and pop3Stuffed() builds
// one, on top of pop3Meant(); referenceLeaveOutField() filters a header block. The remaining
// functions produce test input: cutsOf() lists piece sizes, piecesOf() applies one such list to a
// text, describeCut() names it in words, and forEachText() enumerates short texts.
const QByteArrayView crlf("\r\n", 2);

} // namespace

// For "..a" CR LF "." CR LF "X" the message is ".a" CR LF, complete is true and consumed is 8,
// which leaves the "X" unread. A bare CR or LF does not end a line here.
ReferenceDecoded referenceDecode(QByteArrayView body)
{
    ReferenceDecoded decoded;
    qsizetype lineStart = 0;
    for (;;) {
        const qsizetype breakAt = body.indexOf(crlf, lineStart);
        if (breakAt < 0) {
            const QByteArrayView partial = body.sliced(lineStart);
            // A partial ".a" can no longer become the terminating line, so it already gives "a". A
            // held-back "." is missing from message but still counted in consumed.
            if (partial != "." && partial != ".\r")
                decoded.message += partial.startsWith('.') ? partial.sliced(1) : partial;
            decoded.consumed = body.size();
            return decoded;
        }
        const QByteArrayView line = body.sliced(lineStart, breakAt + crlf.size() - lineStart);
        if (line == ".\r\n") {
            decoded.complete = true;
            decoded.consumed = breakAt + crlf.size();
            return decoded;
        }
        decoded.message += line.startsWith('.') ? line.sliced(1) : line;
        lineStart = breakAt + crlf.size();
    }
}

QByteArray pop3Meant(QByteArrayView message)
{
    QByteArray meant = message.toByteArray();
    // "a" becomes "a" CR LF, and "a" CR becomes "a" CR CR LF, since a lone CR does not count as a
    // line end.
    if (!meant.isEmpty() && !meant.endsWith(crlf))
        meant += crlf;
    return meant;
}

QByteArray pop3Stuffed(QByteArrayView message)
{
    const QByteArray meant = pop3Meant(message);
    QByteArray wire;
    qsizetype lineStart = 0;
    while (lineStart < meant.size()) {
        // The search cannot fail, because pop3Meant() ends non-empty text with CR LF. An empty
        // message skips the loop and is sent as the terminating line alone.
        const qsizetype next = meant.indexOf(crlf, lineStart) + crlf.size();
        if (meant.at(lineStart) == '.')
            wire += '.';
        wire += QByteArrayView(meant).sliced(lineStart, next - lineStart);
        lineStart = next;
    }
    return wire + ".\r\n";
}

// Leaving B out of "A: 1" CR "B: 2" LF LF "x" gives "A: 1" CR LF LF "x". Without the added LF, the
// CR and the empty line's LF would join into one line end, and the header would run into the body.
QByteArray referenceLeaveOutField(QByteArrayView text, QByteArrayView fieldName)
{
    // The field's line: its name, blanks (as many as a line may hold), a colon.
    const QRegularExpression fieldLine(
        QStringLiteral("^%1[ \\t]{0,998}:")
            .arg(QRegularExpression::escape(QString::fromLatin1(fieldName.toByteArray()))),
        QRegularExpression::CaseInsensitiveOption);
    QByteArray out;
    qsizetype lineStart = 0;
    bool dropping = false;
    while (lineStart < text.size()) {
        qsizetype contentEnd = lineStart;
        while (contentEnd < text.size() && text[contentEnd] != '\r' && text[contentEnd] != '\n')
            ++contentEnd;
        qsizetype next = contentEnd;
        if (next < text.size())
            next += text.sliced(next).startsWith(crlf) ? 2 : 1;
        const QByteArrayView content = text.sliced(lineStart, contentEnd - lineStart);
        if (content.isEmpty()) { // the end of the header block
            out += text.sliced(lineStart);
            return out;
        }
        const bool continuation = content.front() == ' ' || content.front() == '\t';
        // A continuation line shares the fate of the field before it, so dropping has to survive
        // from one line to the next. A continuation at the very start is kept.
        dropping = continuation
            ? dropping
            : fieldLine.match(QString::fromLatin1(content.toByteArray())).hasMatch();
        // A kept line that ends in a bare CR gets its LF before a field left out after it.
        if (dropping && !continuation && out.endsWith('\r'))
            out += '\n';
        if (!dropping)
            out += text.sliced(lineStart, next - lineStart);
        lineStart = next;
    }
    return out;
}

QList<QList<qsizetype>> cutsOf(qsizetype size, qsizetype threeCutLimit)
{
    QList<QList<qsizetype>> cuts;
    for (const qsizetype step : { 1, 2, 3, 7 }) {
        QList<qsizetype> sizes;
        // Size 5 with step 2 gives 2, 2, 1: the last piece takes what is left.
        for (qsizetype at = 0; at < size; at += step)
            sizes.push_back(qMin(step, size - at));
        cuts.push_back(sizes);
    }
    cuts.push_back({ size });
    // Both ends are included, so empty pieces occur as well: size 2 gives 0+2, 1+1 and 2+0.
    for (qsizetype first = 0; first <= size; ++first)
        cuts.push_back({ first, size - first });
    // The number of three-way cuts grows with the square of the size, 325 at size 24, hence the
    // limit.
    if (size <= threeCutLimit) {
        for (qsizetype first = 0; first <= size; ++first) {
            for (qsizetype second = 0; first + second <= size; ++second)
                cuts.push_back({ first, second, size - first - second });
        }
    }
    return cuts;
}

// The sizes must not add up to more than the text holds. The pieces are views, so the text's bytes
// must outlive them.
QList<QByteArrayView> piecesOf(QByteArrayView text, const QList<qsizetype> &sizes)
{
    QList<QByteArrayView> pieces;
    qsizetype at = 0;
    for (const qsizetype size : sizes) {
        pieces.push_back(text.sliced(at, size));
        at += size;
    }
    return pieces;
}

QByteArray describeCut(const QList<qsizetype> &sizes)
{
    QByteArray text = "pieces";
    for (const qsizetype size : sizes)
        text += ' ' + QByteArray::number(size);
    return text;
}

// Goes depth first, with one buffer that grows and shrinks: "ab" with maxLength 2 visits "", "a",
// "aa", "ab", "b", "ba", "bb". The buffer changes after visit returns, so a visitor must copy what
// it keeps. maxLength must not be negative, as the recursion stops on an equal length.
void forEachText(
    QByteArrayView alphabet, int maxLength, const std::function<void(const QByteArray &)> &visit)
{
    QByteArray text;
    const std::function<void()> extend = [&] {
        visit(text);
        if (text.size() == maxLength)
            return;
        for (const char c : alphabet) {
            text.append(c);
            extend();
            text.chop(1);
        }
    };
    extend();
}

} // namespace tandemlark::test
