// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "DataEncoder.h"
#include "outbox/HeaderFieldFilter.h"
#include "outbox/OpenOutboxFile.h"

#include <QByteArray>

#include <memory>

namespace tandemlark {

struct OutboxMessage;

// The data of one message as it goes on the wire after DATA, end of data included, made
// piece by piece from the text in memory or from its open file: the Bcc fields left out
// (HeaderFieldFilter), then made transparent (DataEncoder). The pieces together are exactly
// smtpData(textToSend(message)), wherever the reads are cut; nothing but one piece is held.
//
// A file is looked at before every piece it gives, and once more after its last byte, before
// the piece that carries the end of data: a file that is not as it was when its header was
// read gives a fault instead, and no end of data ever follows.
class MessageDataReader {
public:
    static constexpr qsizetype defaultPieceSize = 256 * 1024;

    MessageDataReader(const OutboxMessage &message, qsizetype pieceSize = defaultPieceSize);

    // The next piece of the data (the last one ends with the end of data), replacing what
    // piece held; after a fault the data stays unfinished for good.
    TextStatus next(QByteArray &piece);
    bool atEnd() const { return m_atEnd; }

private:
    TextStatus readText(QByteArray &raw, bool &end);

    const QByteArray m_text; // shared with the message, when it is in memory
    std::shared_ptr<const OpenOutboxFile> m_file; // shared with the message, when it is not
    const qsizetype m_pieceSize;
    qint64 m_offset = 0;
    std::unique_ptr<HeaderFieldFilter> m_blindCopies; // only when there are any
    DataEncoder m_encoder;
    QByteArray m_raw;
    QByteArray m_filtered;
    bool m_atEnd = false;
    TextStatus m_fault; // once set, every later call gives it again
};

} // namespace tandemlark
