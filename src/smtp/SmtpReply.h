// SPDX-License-Identifier: GPL-3.0-or-later
// The replies of an SMTP server as its bytes come in: where a complete reply ends, however the
// bytes were split, and the code it gives. It knows nothing of what a reply answers, sends
// nothing and ends no connection: the session judges each reply and acts on a broken limit.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tandemlark {

// The code of a complete reply: its first three characters, when they are digits; -1
// otherwise, so that "25" or " 250" is no 250. A reply is judged by them alone: "220ready" is
// a 220, and a multi-line reply counts by its first line, whatever a later line says, so the
// reply a box quotes always begins with the code it was judged by.
int replyCode(const QByteArray &reply);

// A 421: the server is closing the connection and takes no more commands (RFC 5321, section
// 3.8).
bool closesConnection(const QByteArray &reply);
// A refusal that may pass if tried again later (4yz, RFC 5321, section 4.2.1).
bool isTemporaryRefusal(const QByteArray &reply);
// A 452 to RCPT TO because the transaction holds as many recipients as the server takes
// (RFC 5321, section 4.5.3.1.10): with the enhanced code 4.5.3 (RFC 3463) or saying "too many
// recipients". The rest go in another transaction.
bool refusesTooManyRecipients(const QByteArray &reply);

// Holds the bytes a server has sent and yields its replies one by one, each whole: every
// "ddd-" line with the last line behind it, each with its CR LF, exactly as they came.
class ReplyGatherer {
public:
    // A reply line is at most 512 octets (RFC 5321, section 4.5.3.1.5) and real replies run
    // to a few dozen lines; far beyond either the server is hostile.
    static constexpr qsizetype maximumLine = 64 * 1024;
    static constexpr int maximumLines = 1000;

    struct Taken {
        std::optional<QByteArray> reply; // none while the reply is still coming in
        QString refusal; // why the connection must end: the server broke a limit
    };

    void append(const QByteArray &bytes);
    // The next complete reply, taken out of what is held. After a refusal nothing more is
    // to be taken until clear().
    Taken take();
    void clear();

    bool isEmpty() const { return size() == 0; }
    // Everything held, complete lines of an unfinished reply included.
    qsizetype size() const { return m_bytes.size() - m_replyStart; }

private:
    // Replies taken leave the front of m_bytes only when new bytes come, so that many small
    // replies in one arrival are not each copied down over the rest.
    QByteArray m_bytes;
    qsizetype m_replyStart = 0; // start of the reply being gathered
    qsizetype m_lineStart = 0; // start of the first line not yet known to be complete
    qsizetype m_scanned = 0; // where the search for that line's end goes on
    int m_lines = 0; // the complete lines of the reply being gathered
};

} // namespace tandemlark
