// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "OpenOutboxFile.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QString>

#include <memory>
#include <utility>

namespace tandemlark {

class OutboxListing;

// The current outbox message: the last From and To values of the file's header block (folded
// lines unfolded) and the whole file, exactly as read; and what the SMTP envelope makes of it.
struct OutboxMessage {
    QByteArray mailFrom;
    QByteArray mailTo;
    QByteArray mailText;

    // MAIL FROM's address: the first usable one of mailFrom.
    QByteArray reversePath;
    // One RCPT TO address each: every usable address of the To and Cc lines in the order
    // written, then those of the Bcc lines, each once (RFC 5321, section 3.3).
    QByteArrayList forwardPaths;
    // What the To, Cc and Bcc lines hold that cannot be sent to.
    struct UnusableRecipient {
        QByteArray field; // the header name as written
        QByteArray text; // the mailbox as read, or the whole value when the line is unreadable
        bool wholeLine = false;
        QString whyUnreadable; // for a whole line that was not read at all: why not
    };
    QList<UnusableRecipient> unusableRecipients;
    // The header holds a Bcc field, which the data sent leaves out, so that no recipient
    // learns the blind copies (RFC 5322, section 3.6.3).
    bool hasBlindCopies = false;

    // A file too large to hold is not read whole: only its header block is read, for the
    // envelope, and the text is sent piece by piece from the file, which stays open for it.
    // mailText is then empty. Shared with the data being sent, so it closes once neither
    // needs it.
    std::shared_ptr<const OpenOutboxFile> textFile;

    bool isSendable() const { return !mailText.isEmpty() || textFile; }
};

// What the reader makes of one file's bytes. Its lines may end in CR LF or in LF alone, in
// any mix; the header block ends at the first empty line.
struct OutboxFileReading {
    // Empty values mean "not sendable": no blank line, no From or To value, one that holds a
    // CR or NUL, or a From without a usable address.
    OutboxMessage message;
    // Why a file that looks like mail (it has a From or To field, or a header block) cannot be
    // sent, in words for the user ("no To line"); empty for a sendable file and for one that
    // is no mail at all.
    QString whyNotSendable;
};
OutboxFileReading readOutboxText(const QByteArray &text);
OutboxMessage parseOutboxFile(const QByteArray &text);

// An outbox file passed over although it looks like mail, and why.
struct SkippedFile {
    QString name;
    QString reason;
};

// The text that goes after DATA: mailText without its Bcc fields, as HeaderFieldFilter leaves
// them out.
QByteArray textToSend(const OutboxMessage &message);

// The address that MAIL FROM carries for a From value: the first usable address of the
// list, empty when it holds none.
QByteArray envelopeAddress(const QByteArray &value);

// Walks the outbox listing from fileIndex to the next sendable file: one with a blank line
// and non-empty From and To values before it. Files that are not sendable, or that cannot be
// read any more, are passed over; of those that look like mail, the reader keeps the name and
// the reason until they are taken. Nothing in the outbox is ever written.
// The cursor is as wide as the listing, so every listed file is reached. Only the current
// message keeps its file open, so one descriptor at most is held.
class OutboxReader {
public:
    // Files up to this size are read whole; of a larger one only the header block is read.
    static constexpr qint64 defaultWholeReadLimit = 1024 * 1024;
    // A larger file whose blank line does not come within this many bytes is passed over
    // like one without a blank line: a header block is a few kilobytes, and looking further
    // would mean holding, or reading through, a file of any size while the window waits.
    static constexpr qint64 maximumHeaderBlock = 4 * 1024 * 1024;

    explicit OutboxReader(const OutboxListing &listing)
        : m_listing(listing)
    {
    }

    void rewind()
    {
        m_fileIndex = 0;
        m_message = {};
        m_skipped.clear();
    }
    // The session is done with the current message: its file, if it is open, is closed.
    void release() { m_message.textFile.reset(); }
    void setWholeReadLimit(qint64 bytes) { m_wholeReadLimit = bytes; }
    bool GetNext();

    qsizetype fileIndex() const { return m_fileIndex; }
    const OutboxListing &listing() const { return m_listing; }
    const OutboxMessage &message() const { return m_message; }
    // The files that look like mail and were passed over since the last call, in listing order.
    QList<SkippedFile> takeSkippedFiles() { return std::exchange(m_skipped, {}); }
    // Whether GetNext would load the listing's entry at index as a message with someone to
    // send to; only its header is read, and the cursor stays where it is.
    bool wouldBeSent(qsizetype index) const;

private:
    const OutboxListing &m_listing;
    qsizetype m_fileIndex = 0;
    qint64 m_wholeReadLimit = defaultWholeReadLimit;
    OutboxMessage m_message;
    QList<SkippedFile> m_skipped;
};

} // namespace tandemlark
