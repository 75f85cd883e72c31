#pragma once

#include <QByteArray>

namespace tandemlark {

class OutboxListing;

// The current outbox message: the last From and To values of the file's header block and
// the whole file, exactly as read.
struct OutboxMessage {
    QByteArray mailFrom;
    QByteArray mailTo;
    QByteArray mailText;
};

// What the reader makes of one file's bytes; empty values mean "not sendable".
OutboxMessage parseOutboxFile(const QByteArray &text);

// The address that MAIL FROM and RCPT TO carry for a header value: the part in angle
// brackets of "Alice <alice@example.com>", otherwise the whole value.
QByteArray envelopeAddress(const QByteArray &value);

// Walks the outbox listing from fileIndex to the next sendable file: one with a blank line
// (CR LF CR LF) and non-empty From and To values before it. Files that are not sendable, or
// that cannot be read any more, are passed over; nothing in the outbox is ever written.
// The cursor is as wide as the listing, so every listed file is reached.
class OutboxReader {
public:
    explicit OutboxReader(const OutboxListing &listing)
        : m_listing(listing)
    {
    }

    void rewind() { m_fileIndex = 0; }
    bool GetNext();

    qsizetype fileIndex() const { return m_fileIndex; }
    const OutboxMessage &message() const { return m_message; }

private:
    const OutboxListing &m_listing;
    qsizetype m_fileIndex = 0;
    OutboxMessage m_message;
};

} // namespace tandemlark
