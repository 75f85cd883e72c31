// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageDecoder.h"

#include <cstring>
#include <utility>

namespace tandemlark {

namespace {

// Runs at least this long go to the sink as they stand; shorter ones (the lines between
// stuffed dots) are gathered first, so that a message of many "." lines does not cost a
// write for each. Each write to the inbox file costs the file system its own bookkeeping (the
// file's times, the journal), so a run of a page or two is gathered too: copying it is
// cheaper than writing it alone.
constexpr qsizetype directRun = 64 * 1024;
constexpr qsizetype gatherLimit = 256 * 1024;

} // namespace

MessageDecoder::MessageDecoder(Sink sink, std::optional<QCryptographicHash::Algorithm> digest)
    : m_sink(std::move(sink))
{
    if (digest)
        m_hash.emplace(*digest);
}

void MessageDecoder::reset()
{
    m_state = State::LineStart;
    m_size = 0;
    if (m_hash)
        m_hash->reset();
    m_gathered.resize(0); // keeps its room: a session decodes one message after another
    m_writeFailed = false;
}

MessageDecoder::Fed MessageDecoder::feed(QByteArrayView piece)
{
    if (m_state == State::Complete)
        return { Outcome::Complete, 0 };
    if (m_state == State::SinkFailed)
        return { Outcome::SinkFailed, 0 };
    if (piece.isEmpty())
        return { Outcome::NeedsMore, 0 };

    const char *const begin = piece.data();
    const char *const end = begin + piece.size();
    const char *cursor = begin;
    const char *run = begin; // the first byte of the message data not yet emitted

    // A "." CR held from the last piece: the terminating line, or a CR that is data.
    if (m_state == State::DotCr) {
        if (*cursor == '\n') {
            m_state = State::Complete;
            return { Outcome::Complete, 1 };
        }
        static constexpr char heldCr = '\r';
        emitData(&heldCr, &heldCr + 1);
        m_state = State::Cr;
    }

    while (cursor < end && m_state != State::Complete && !m_writeFailed) {
        switch (m_state) {
        case State::LineStart:
            if (*cursor == '.') {
                emitData(run, cursor);
                run = ++cursor; // stuffing or the terminator: never data
                m_state = State::Dot;
            } else {
                m_state = State::InLine;
            }
            break;
        case State::Dot:
            if (*cursor == '\r') {
                ++cursor; // run stands on this CR
                m_state = State::DotCr;
            } else {
                m_state = State::InLine;
            }
            break;
        case State::DotCr:
            if (*cursor == '\n') {
                ++cursor;
                m_state = State::Complete;
            } else {
                m_state = State::Cr; // the held CR is data, and run still covers it
            }
            break;
        case State::InLine: {
            const auto *cr
                = static_cast<const char *>(std::memchr(cursor, '\r', size_t(end - cursor)));
            if (cr) {
                cursor = cr + 1;
                m_state = State::Cr;
            } else {
                cursor = end;
            }
            break;
        }
        case State::Cr:
            if (*cursor == '\n')
                m_state = State::LineStart;
            else if (*cursor != '\r')
                m_state = State::InLine;
            ++cursor;
            break;
        case State::Complete:
        case State::SinkFailed:
            break;
        }
    }

    if (m_state != State::Complete) {
        // A "." CR at the end of the piece waits for the next piece to tell what it is.
        emitData(run, m_state == State::DotCr ? end - 1 : end);
    }
    flushGathered();
    if (m_writeFailed) {
        m_state = State::SinkFailed;
        m_gathered.clear();
        return { Outcome::SinkFailed, cursor - begin };
    }
    return { m_state == State::Complete ? Outcome::Complete : Outcome::NeedsMore, cursor - begin };
}

bool MessageDecoder::appendAfterMessage(QByteArrayView bytes)
{
    if (m_state != State::Complete)
        return false;
    writeToSink(bytes);
    if (m_writeFailed) {
        m_state = State::SinkFailed;
        return false;
    }
    return true;
}

void MessageDecoder::emitData(const char *from, const char *to)
{
    const qsizetype length = to - from;
    if (length <= 0)
        return;
    if (m_gathered.size() + length > gatherLimit || length >= directRun)
        flushGathered();
    if (length >= directRun) {
        writeToSink(QByteArrayView(from, length));
        return;
    }
    if (m_gathered.capacity() < gatherLimit)
        m_gathered.reserve(gatherLimit);
    m_gathered.append(from, length);
}

void MessageDecoder::flushGathered()
{
    if (m_gathered.isEmpty())
        return;
    writeToSink(m_gathered);
    m_gathered.resize(0); // keeps its room for the next piece
}

// After a refused write nothing more reaches the sink, so the data never has a gap.
void MessageDecoder::writeToSink(QByteArrayView bytes)
{
    if (m_writeFailed || bytes.isEmpty())
        return;
    if (!m_sink(bytes)) {
        m_writeFailed = true;
        return;
    }
    m_size += bytes.size();
    if (m_hash)
        m_hash->addData(bytes);
}

} // namespace tandemlark
