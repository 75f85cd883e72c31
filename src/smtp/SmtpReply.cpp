// SPDX-License-Identifier: GPL-3.0-or-later
// Reply gathering and reply codes; see SmtpReply.h. Nothing here knows the session's state.
#include "SmtpReply.h"

#include <QByteArrayList>

namespace tandemlark {

namespace {

const QByteArray crlf("\r\n", 2);

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "ddd-text": more lines of the same reply follow (RFC 5321, section 4.2.1).
bool isContinuationLine(const char *line, qsizetype length)
{
    return length >= 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2])
        && line[3] == '-';
}

} // namespace

int replyCode(const QByteArray &reply)
{
    if (reply.size() < 3 || !isDigit(reply[0]) || !isDigit(reply[1]) || !isDigit(reply[2]))
        return -1;
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

bool closesConnection(const QByteArray &reply)
{
    return replyCode(reply) == 421;
}

bool isTemporaryRefusal(const QByteArray &reply)
{
    return replyCode(reply) / 100 == 4;
}

bool refusesTooManyRecipients(const QByteArray &reply)
{
    if (replyCode(reply) != 452)
        return false;
    for (const QByteArray &line : reply.split('\n')) {
        const QByteArray text = line.mid(4).trimmed();
        if (text.startsWith("4.5.3") && (text.size() == 5 || text[5] == ' '))
            return true;
        if (text.toLower().contains("too many recipients"))
            return true;
    }
    return false;
}

void ReplyGatherer::append(const QByteArray &bytes)
{
    if (m_replyStart > 0) {
        m_bytes.remove(0, m_replyStart);
        m_lineStart -= m_replyStart;
        m_scanned -= m_replyStart;
        m_replyStart = 0;
    }
    m_bytes.append(bytes);
}

// The search for a line's end goes on where it stopped: neither the complete lines of a long
// reply nor the start of a line that comes byte by byte are searched again.
ReplyGatherer::Taken ReplyGatherer::take()
{
    for (;;) {
        const qsizetype end = m_bytes.indexOf(crlf, m_scanned);
        if (end < 0) {
            // A CR at the very end may be the first half of the line's end.
            m_scanned = qMax(m_lineStart, m_bytes.size() - 1);
            if (m_bytes.size() - m_lineStart > maximumLine)
                return { std::nullopt,
                    QStringLiteral("The server sent a reply line longer than %1 bytes; the "
                                   "connection was closed.")
                        .arg(maximumLine) };
            return {};
        }
        if (++m_lines > maximumLines)
            return { std::nullopt,
                QStringLiteral("The server sent a reply of more than %1 lines; the connection "
                               "was closed.")
                    .arg(maximumLines) };
        const qsizetype lineStart = m_lineStart;
        m_lineStart = m_scanned = end + crlf.size();
        if (isContinuationLine(m_bytes.constData() + lineStart, end - lineStart))
            continue;
        Taken taken { m_bytes.mid(m_replyStart, m_lineStart - m_replyStart), {} };
        m_replyStart = m_lineStart;
        m_lines = 0;
        return taken;
    }
}

void ReplyGatherer::clear()
{
    m_bytes.clear();
    m_replyStart = 0;
    m_lineStart = 0;
    m_scanned = 0;
    m_lines = 0;
}

} // namespace tandemlark
