// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageDataReader.h"

#include "outbox/OutboxReader.h"

namespace tandemlark {

MessageDataReader::MessageDataReader(const OutboxMessage &message, qsizetype pieceSize)
    : m_text(message.mailText)
    , m_file(message.textFile)
    , m_pieceSize(qMax<qsizetype>(1, pieceSize))
{
    if (message.hasBlindCopies)
        m_blindCopies = std::make_unique<HeaderFieldFilter>("bcc");
}

// The next piece of the text as read, and whether the text ends with it.
TextStatus MessageDataReader::readText(QByteArray &raw, bool &end)
{
    if (!m_file) {
        raw = m_text.mid(m_offset, m_pieceSize);
        m_offset += raw.size();
        end = m_offset >= m_text.size();
        return std::nullopt;
    }
    if (const TextStatus fault = m_file->check())
        return fault;
    const qsizetype count = qsizetype(qMin<qint64>(m_pieceSize, m_file->size() - m_offset));
    if (const TextStatus fault = m_file->read(m_offset, count, raw))
        return fault;
    m_offset += raw.size();
    end = m_offset >= m_file->size();
    if (end)
        return m_file->checkEnd();
    return std::nullopt;
}

TextStatus MessageDataReader::next(QByteArray &piece)
{
    piece.clear();
    if (m_atEnd)
        return std::nullopt;
    if (m_fault)
        return m_fault;
    bool end = false;
    if ((m_fault = readText(m_raw, end))) {
        m_raw.clear();
        m_file.reset();
        return m_fault;
    }
    QByteArrayView text = m_raw;
    if (m_blindCopies) {
        m_filtered.clear();
        m_blindCopies->filter(m_raw, m_filtered);
        if (end)
            m_blindCopies->finish(m_filtered);
        text = m_filtered;
    }
    m_encoder.encode(text, piece);
    if (end) {
        piece.append(m_encoder.finish());
        m_atEnd = true;
        m_file.reset();
    }
    return std::nullopt;
}

} // namespace tandemlark
