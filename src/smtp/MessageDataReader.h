// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "DataEncoder.h"
#include "outbox/HeaderFieldFilter.h"
#include "outbox/OpenOutboxFile.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <functional>
#include <memory>

namespace tandemlark {

struct OutboxMessage;

// The data of one message as it goes on the wire after DATA, end of data included, made
// piece by piece from the text in memory or from its open file: the Bcc fields left out
// (HeaderFieldFilter), then made transparent (DataEncoder). The pieces together are exactly
// smtpData(textToSend(message)), wherever the reads are cut.
//
// A file is looked at before and after every piece it gives, and once more after its last
// byte, before the piece that carries the end of data: a file that is not as it was when its
// header was read gives a fault instead, and no end of data ever follows.
//
// A file is read on a worker thread, never on the thread that takes the pieces (the window's),
// so that a slow or busy disk never stalls it: the worker keeps at most aheadPieces pieces
// read ahead, and the last one, which carries the end of data, is read and looked at only
// once every piece before it has been taken, as late as if it were read when wanted.
class MessageDataReader : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype defaultPieceSize = 256 * 1024;
    static constexpr qsizetype aheadPieces = 4;

    // pieceReady is called, on this object's thread and from the event loop, when next() said
    // waiting() and a piece or a fault has come since.
    MessageDataReader(const OutboxMessage &message, qsizetype pieceSize = defaultPieceSize,
        std::function<void()> pieceReady = {});
    ~MessageDataReader() override;

    // The next piece of the data (the last one ends with the end of data), replacing what
    // piece held; after a fault the data stays unfinished for good. Empty, with waiting(),
    // while the worker has not read it yet.
    TextStatus next(QByteArray &piece);
    bool atEnd() const { return m_atEnd; }
    bool waiting() const { return m_waiting; }

private:
    // What the worker makes of the message, one piece at a time, and how it hands them back.
    class Pieces;
    class Delivery;
    struct Piece {
        QByteArray bytes;
        TextStatus fault;
        bool last = false;
    };

    void readAhead(bool wanted);
    void takeDelivered();
    void arrived(Piece piece);
    TextStatus take(Piece piece, QByteArray &into);

    std::shared_ptr<Pieces> m_pieces; // the worker's alone once it reads the file
    std::shared_ptr<Delivery> m_delivery; // from the worker's reads, for a file
    const bool m_fromFile;
    const qsizetype m_pieceSize;
    const qint64 m_fileSize;
    qint64 m_requested = 0; // of the file's bytes, those asked of the worker
    bool m_requestedAll = false;
    int m_inFlight = 0;
    QList<Piece> m_ready;
    std::function<void()> m_pieceReady;
    bool m_waiting = false;
    bool m_atEnd = false;
    TextStatus m_fault; // once set, every later call gives it again
};

} // namespace tandemlark
