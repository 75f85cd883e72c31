// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary file bytes into the outbox reader, its address-list parser, the Bcc filter and the
// SMTP data transparency.
#include "outbox/AddressList.h"
#include "outbox/HeaderFieldFilter.h"
#include "outbox/OutboxReader.h"
#include "smtp/MessageDataReader.h"
#include "smtp/Transparency.h"

#include <cstdlib>

using namespace tandemlark;

namespace {

// What a server makes of the data again: un-stuffed lines, without the end of data.
QByteArray unstuffed(const QByteArray &wire)
{
    QByteArray text;
    const QByteArray body = wire.chopped(3); // ".\r\n"
    qsizetype start = 0;
    while (start < body.size()) {
        const qsizetype end = body.indexOf("\r\n", start) + 2;
        text += body.mid(
            start + (body[start] == '.' ? 1 : 0), end - start - (body[start] == '.' ? 1 : 0));
        start = end;
    }
    return text;
}

QByteArray withCrLfLineEnds(const QByteArray &text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            ++i;
        } else if (c == '\r' || c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// What may stand between "<" and ">" on the MAIL or RCPT line, checked apart from the parser's
// own validation: an RFC 5321 Mailbox, and no CR, LF, NUL, "<" or ">" outside a quoted local
// part, so nothing can end the path or the command early.
void checkPath(const QByteArray &path)
{
    if (!isMailbox(path))
        std::abort();
    bool quoted = false;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\r' || c == '\n' || c == '\0')
            std::abort();
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"' && (quoted || i == 0)) {
            quoted = !quoted;
        } else if (!quoted && (c == '<' || c == '>' || c == ' ')) {
            std::abort();
        }
    }
}

// No header field of the data sent is a Bcc field, with lines cut as the server cuts them.
void checkNoBlindCopies(const QByteArray &text)
{
    // With a line break in front, an empty first line ends the header block at once too.
    const QByteArray wireText = "\r\n" + withCrLfLineEnds(text);
    const qsizetype headerEnd = wireText.indexOf("\r\n\r\n");
    const QByteArray header = (headerEnd < 0 ? wireText : wireText.left(headerEnd)).toLower();
    qsizetype at = header.indexOf("\r\nbcc");
    while (at >= 0) {
        qsizetype i = at + 5;
        while (i < header.size() && (header[i] == ' ' || header[i] == '\t'))
            ++i;
        if (i < header.size() && header[i] == ':' && i - (at + 5) <= 998)
            std::abort();
        at = header.indexOf("\r\nbcc", at + 2);
    }
}

// A text as the server reads it, line ends repaired, cut at its first empty line: the body is
// what follows that line, empty when there is none.
QByteArray bodyOnTheWire(const QByteArray &text)
{
    const QByteArray wireText = withCrLfLineEnds(text);
    if (wireText.startsWith("\r\n"))
        return wireText.mid(2);
    const qsizetype headerEnd = wireText.indexOf("\r\n\r\n");
    return headerEnd < 0 ? QByteArray() : wireText.mid(headerEnd + 4);
}

// Leaving out the Bcc fields keeps the header apart from the body, whatever the line ends: no
// Bcc field is left in the header sent, and the body is the file's, line for line.
void checkBoundaryKept(const QByteArray &file, const QByteArray &sent)
{
    checkNoBlindCopies(sent);
    if (bodyOnTheWire(sent) != bodyOnTheWire(file))
        std::abort();
}

// The data as MessageDataReader gives it, in pieces of the given size.
QByteArray dataInPieces(const OutboxMessage &message, qsizetype pieceSize)
{
    MessageDataReader reader(message, pieceSize);
    QByteArray wire;
    QByteArray piece;
    while (!reader.atEnd()) {
        if (reader.next(piece))
            std::abort(); // a text in memory cannot change
        wire += piece;
    }
    return wire;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), qsizetype(size));
    const OutboxMessage message = parseOutboxFile(file);
    if (!message.mailText.isEmpty()) {
        for (const QByteArray &value : { message.mailFrom, message.mailTo }) {
            if (value.isEmpty() || value.contains('\r') || value.contains('\n')
                || value.contains('\0'))
                std::abort();
        }
        if (message.mailText != file)
            std::abort();
        checkPath(message.reversePath);
        if (message.reversePath != envelopeAddress(message.mailFrom))
            std::abort();
        for (const QByteArray &path : message.forwardPaths)
            checkPath(path);
        const QByteArray sent = textToSend(message);
        checkBoundaryKept(file, sent);
        const QByteArray wire = smtpData(sent);
        if (unstuffed(wire) != withCrLfLineEnds(sent) + "\r\n")
            std::abort();
        if (dataInPieces(message, 1 + qsizetype(size % 7)) != wire)
            std::abort();
        // Whatever the data leaves out is a Bcc field whose addresses the envelope holds.
        if (message.hasBlindCopies != (sent != file))
            std::abort();
    }

    // The Bcc filter on its own, on every input, sendable or not.
    HeaderFieldFilter filter("Bcc");
    QByteArray filtered = filter.filter(file);
    filter.finish(filtered);
    checkBoundaryKept(file, filtered);

    // The same bytes as one header value.
    const EnvelopeAddresses addresses = parseAddressList(file);
    for (const QByteArray &path : addresses.paths)
        checkPath(path);
    if (addresses.unreadable && !(addresses.paths.isEmpty() && addresses.unusable.isEmpty()))
        std::abort();

    const QByteArray wire = smtpData(file);
    if (!wire.endsWith("\r\n.\r\n") || wire.count('\n') != wire.count("\r\n")
        || wire.count('\r') != wire.count("\r\n"))
        std::abort();
    // The data ends only at its end, and the server gets the text back, line ends mended.
    if (wire.indexOf("\r\n.\r\n") != wire.size() - 5 || wire.startsWith(".\r\n"))
        std::abort();
    if (unstuffed(wire) != withCrLfLineEnds(file) + "\r\n")
        std::abort();
    return 0;
}
