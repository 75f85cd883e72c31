// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageDataReader.h"

#include "outbox/OutboxReader.h"

#include <QMutex>
#include <QThreadPool>

#include <atomic>
#include <utility>

namespace tandemlark {

namespace {

// One thread for the reads of every message's file, so that the pieces of one are read in
// order, and a reader that is gone leaves at most the read in flight behind it, unwaited for.
Q_GLOBAL_STATIC(QThreadPool, dataReads)

QThreadPool &dataReadThread()
{
    QThreadPool &pool = *dataReads();
    if (pool.maxThreadCount() != 1)
        pool.setMaxThreadCount(1);
    return pool;
}

} // namespace

// Hands the worker's pieces to the reader on its own thread: one posted call takes all that
// have come since the last, in order. Once the reader is gone, pieces are dropped.
class MessageDataReader::Delivery {
public:
    explicit Delivery(MessageDataReader *reader)
        : m_reader(reader)
    {
    }

    // On the worker.
    void deliver(Piece piece)
    {
        const QMutexLocker lock(&m_mutex);
        if (!m_reader)
            return;
        m_pieces.push_back(std::move(piece));
        if (m_posted)
            return;
        m_posted = true;
        // Under the lock, so that the reader cannot go meanwhile; a call posted to it that it
        // has not taken when it goes is dropped with it.
        QMetaObject::invokeMethod(
            m_reader, [reader = m_reader] { reader->takeDelivered(); }, Qt::QueuedConnection);
    }

    // On the reader's thread.
    QList<Piece> take()
    {
        const QMutexLocker lock(&m_mutex);
        m_posted = false;
        return std::exchange(m_pieces, {});
    }
    void close()
    {
        const QMutexLocker lock(&m_mutex);
        m_reader = nullptr;
        m_pieces.clear();
    }

private:
    QMutex m_mutex;
    MessageDataReader *m_reader;
    QList<Piece> m_pieces;
    bool m_posted = false;
};

// The pieces in order, made on whichever thread calls next(), one call at a time.
class MessageDataReader::Pieces {
public:
    Pieces(const OutboxMessage &message, qsizetype pieceSize)
        : m_text(message.mailText)
        , m_file(message.textFile)
        , m_pieceSize(pieceSize)
    {
        if (message.hasBlindCopies)
            m_blindCopies = std::make_unique<HeaderFieldFilter>("bcc");
    }

    // Once the reader is gone: the reads it asked for and that have not begun are not made.
    void cancel() { m_cancelled = true; }
    bool isCancelled() const { return m_cancelled; }

    Piece next()
    {
        Piece piece;
        bool end = false;
        if ((piece.fault = readText(m_raw, end))) {
            m_raw.clear();
            m_file.reset();
            return piece;
        }
        QByteArrayView text = m_raw;
        if (m_blindCopies) {
            m_filtered.clear();
            m_blindCopies->filter(m_raw, m_filtered);
            if (end)
                m_blindCopies->finish(m_filtered);
            text = m_filtered;
        }
        m_encoder.encode(text, piece.bytes);
        if (end) {
            piece.bytes.append(m_encoder.finish());
            piece.last = true;
            m_file.reset();
        }
        return piece;
    }

private:
    // The next piece of the text as read, and whether the text ends with it.
    TextStatus readText(QByteArray &raw, bool &end)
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
        // Looked at again once read: a write that came between the look and the read would
        // otherwise send bytes the file did not hold when its header was read.
        if (const TextStatus fault = m_file->check())
            return fault;
        m_offset += raw.size();
        end = m_offset >= m_file->size();
        if (end)
            return m_file->checkEnd();
        return std::nullopt;
    }

    const QByteArray m_text; // shared with the message, when it is in memory
    std::shared_ptr<const OpenOutboxFile> m_file; // shared with the message, when it is not
    const qsizetype m_pieceSize;
    qint64 m_offset = 0;
    std::unique_ptr<HeaderFieldFilter> m_blindCopies; // only when there are any
    DataEncoder m_encoder;
    QByteArray m_raw;
    QByteArray m_filtered;
    std::atomic<bool> m_cancelled = false;
};

MessageDataReader::MessageDataReader(
    const OutboxMessage &message, qsizetype pieceSize, std::function<void()> pieceReady)
    : m_pieces(std::make_shared<Pieces>(message, qMax<qsizetype>(1, pieceSize)))
    , m_fromFile(bool(message.textFile))
    , m_pieceSize(qMax<qsizetype>(1, pieceSize))
    , m_fileSize(message.textFile ? message.textFile->size() : 0)
    , m_pieceReady(std::move(pieceReady))
{
    if (m_fromFile)
        m_delivery = std::make_shared<Delivery>(this);
    readAhead(false);
}

// A read in flight finishes on the worker, unwaited for, and what it gives is dropped; the
// reads asked for and not begun are not made.
MessageDataReader::~MessageDataReader()
{
    m_pieces->cancel();
    if (m_delivery)
        m_delivery->close();
}

// Asks the worker for pieces until aheadPieces are read or on their way. The last is asked for
// only when it is wanted and nothing is left before it.
void MessageDataReader::readAhead(bool wanted)
{
    if (!m_fromFile)
        return;
    while (!m_requestedAll && !m_fault && m_ready.size() + m_inFlight < aheadPieces) {
        const bool last = m_fileSize - m_requested <= m_pieceSize;
        if (last && !(wanted && m_ready.isEmpty() && m_inFlight == 0))
            return;
        dataReadThread().start([pieces = m_pieces, delivery = m_delivery] {
            delivery->deliver(pieces->isCancelled() ? Piece {} : pieces->next());
        });
        ++m_inFlight;
        m_requested += m_pieceSize;
        m_requestedAll = last;
    }
}

// The pieces the worker has made, taken in the order it made them. The one who waits is told
// last: it may be done with the data, and with this reader, there and then.
void MessageDataReader::takeDelivered()
{
    for (Piece &piece : m_delivery->take())
        arrived(std::move(piece));
    if (m_waiting && !m_ready.isEmpty()) {
        m_waiting = false;
        if (m_pieceReady)
            m_pieceReady();
    }
}

void MessageDataReader::arrived(Piece piece)
{
    --m_inFlight;
    if (piece.fault || piece.last)
        m_requestedAll = true; // nothing follows a fault
    m_ready.push_back(std::move(piece));
    readAhead(false);
}

TextStatus MessageDataReader::take(Piece piece, QByteArray &into)
{
    if ((m_fault = std::move(piece.fault))) {
        m_ready.clear();
        return m_fault;
    }
    into = std::move(piece.bytes);
    m_atEnd = piece.last;
    return std::nullopt;
}

TextStatus MessageDataReader::next(QByteArray &piece)
{
    piece.clear();
    m_waiting = false;
    if (m_atEnd)
        return std::nullopt;
    if (m_fault)
        return m_fault;
    if (!m_fromFile)
        return take(m_pieces->next(), piece);
    if (m_ready.isEmpty()) {
        readAhead(true);
        m_waiting = true;
        return std::nullopt;
    }
    const TextStatus fault = take(m_ready.takeFirst(), piece);
    if (!fault)
        readAhead(false);
    return fault;
}

} // namespace tandemlark
