// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <functional>

// Whole-buffer definitions of the wire forms, written plainly from the RFCs, against which the
// streaming decoder and encoder are checked.
namespace tandemlark::test {

// A POP3 multi-line reply body (RFC 1939, section 3) read line by line, the lines cut at
// CR LF: the line "." CR LF ends it, and a line that begins with "." loses that ".". For a body
// that has not ended yet, message holds what is certainly data so far: a last partial line
// that is "." or "." CR may still become the terminating line.
struct ReferenceDecoded {
    QByteArray message;
    bool complete = false;
    qsizetype consumed = 0; // through the terminating line, or the whole body
};
ReferenceDecoded referenceDecode(QByteArrayView body);

// What a POP3 server sends for message: every line (cut at CR LF) that begins with "." gets
// one more, a message that does not end with CR LF gets one, then "." CR LF.
QByteArray pop3Stuffed(QByteArrayView message);
// The message that pop3Stuffed(message) carries: message, ended by CR LF unless empty.
QByteArray pop3Meant(QByteArrayView message);

// The text without the header field fieldName (its lines and their continuation lines),
// cutting lines at CR LF, bare CR and bare LF, looking only at the lines before the first
// empty one. A kept line that ends in a bare CR, with a left-out field after it, ends in
// CR LF instead, so that the empty line after the field stays one.
QByteArray referenceLeaveOutField(QByteArrayView text, QByteArrayView fieldName);

// Every way of cutting a text of size bytes into pieces that the tests try: pieces of 1, 2,
// 3 and 7 bytes and the whole; every cut into two; for texts of up to threeCutLimit bytes
// every cut into three. Each is the list of the pieces' sizes.
QList<QList<qsizetype>> cutsOf(qsizetype size, qsizetype threeCutLimit = 24);
QList<QByteArrayView> piecesOf(QByteArrayView text, const QList<qsizetype> &sizes);
QByteArray describeCut(const QList<qsizetype> &sizes);

// Calls visit with every text of 0 to maxLength bytes drawn from alphabet.
void forEachText(
    QByteArrayView alphabet, int maxLength, const std::function<void(const QByteArray &)> &visit);

} // namespace tandemlark::test
