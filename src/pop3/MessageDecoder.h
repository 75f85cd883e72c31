// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <functional>
#include <optional>

namespace tandemlark {

// Decodes the body of one multi-line POP3 reply (RFC 1939, section 3), the bytes after the
// status line, as they arrive in pieces of any size.
//
// Only CR LF "." CR LF ends the message; the CR LF of the status line counts as the line start
// of the first line, so ".\r\n" at once ends an empty message. The "." in front of a line that
// begins with one after a CR LF (the server's byte-stuffing) is removed; a bare CR or LF is
// data and starts no line. The message written to the sink ends with the CR LF of its last
// line, without the terminating ".\r\n".
//
// Between pieces the decoder holds no message bytes, only where it stands in the line (at
// most a held "." CR); within a piece the message bytes go to the sink in a few coalesced
// writes. The size and a digest (SHA-256 unless told otherwise) of everything written to the
// sink are kept as it streams, so that a stored message can be compared with files of the same
// size without reading it again.
class MessageDecoder {
public:
    // Takes the next bytes of the message; returns false when it could not keep them (a
    // failed write), which stops the decoding.
    using Sink = std::function<bool(QByteArrayView)>;

    enum class Outcome {
        NeedsMore, // every byte of the piece belongs to the message, whose end is still to come
        Complete, // the terminating line has been consumed
        SinkFailed, // the sink refused bytes; nothing more is decoded
    };
    struct Fed {
        Outcome outcome;
        // Bytes of the piece taken, terminating line included. When the message is complete,
        // the rest of the piece (from here on) belongs to the next reply.
        qsizetype consumed;
    };

    // digest: the hash kept of the output, or none. Qt's SHA-256 runs at about 150 MB/s, its
    // BLAKE2b-256 at about 800 MB/s; the decoding itself is much faster than either.
    explicit MessageDecoder(Sink sink,
        std::optional<QCryptographicHash::Algorithm> digest = QCryptographicHash::Sha256);

    // Decodes the next piece of the reply. Once the message is complete or the sink has
    // failed, takes nothing more (consumed 0) until reset().
    Fed feed(QByteArrayView piece);

    // Writes bytes after the complete message to the sink, counted in size() and digest(),
    // such as the CR LF that ends every stored file. Returns false if the sink refused them
    // or the message is not complete.
    bool appendAfterMessage(QByteArrayView bytes);

    bool isComplete() const { return m_state == State::Complete; }
    bool sinkFailed() const { return m_state == State::SinkFailed; }
    // Bytes written to the sink so far.
    qint64 size() const { return m_size; }
    // The digest of every byte written to the sink (empty if none is kept). Ends the digest:
    // call it once the message, and anything appended after it, is complete.
    QByteArray digest() const { return m_hash ? m_hash->result() : QByteArray(); }

    // Ready for the next message, with the same sink.
    void reset();

private:
    enum class State {
        LineStart, // after CR LF, or at the start of the message
        Dot, // a "." at a line start: stuffing or the terminating line
        DotCr, // "." CR at a line start; the CR is held
        InLine,
        Cr, // after a CR inside a line
        Complete,
        SinkFailed,
    };

    void emitData(const char *from, const char *to);
    void flushGathered();
    void writeToSink(QByteArrayView bytes);

    Sink m_sink;
    State m_state = State::LineStart;
    qint64 m_size = 0;
    std::optional<QCryptographicHash> m_hash;
    // Short runs of one piece gathered into one write; empty between pieces.
    QByteArray m_gathered;
    bool m_writeFailed = false;
};

} // namespace tandemlark
