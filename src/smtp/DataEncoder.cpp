// SPDX-License-Identifier: GPL-3.0-or-later
#include "DataEncoder.h"

#include "outbox/LineBreaks.h"

namespace tandemlark {

void DataEncoder::encode(QByteArrayView piece, QByteArray &out)
{
    const char *cursor = piece.data();
    const char *const end = cursor + piece.size();
    if (m_afterCr && cursor < end) {
        if (*cursor == '\n')
            ++cursor; // the CR LF pair has gone out with the CR
        m_afterCr = false;
    }
    // Room for a few hundred stuffed dots or mended line ends before any reallocation; grown
    // by doubling, so that many small pieces into one buffer stay linear.
    const qsizetype needed = out.size() + piece.size() + piece.size() / 64 + 16;
    if (needed > out.capacity())
        out.reserve(qMax(needed, 2 * out.capacity()));

    LineBreakFinder breaks(cursor, end);
    while (cursor < end) {
        if (m_atLineStart) {
            if (*cursor == '.')
                out.append('.');
            m_atLineStart = false;
        }
        const char *const lineEnd = breaks.next(cursor);
        out.append(cursor, lineEnd - cursor);
        if (lineEnd == end)
            break;
        out.append("\r\n", 2);
        m_atLineStart = true;
        if (*lineEnd == '\n') {
            cursor = lineEnd + 1;
        } else if (lineEnd + 1 == end) {
            m_afterCr = true; // whether it was a pair shows with the next piece
            cursor = end;
        } else {
            cursor = lineEnd + (lineEnd[1] == '\n' ? 2 : 1);
        }
    }
}

QByteArray DataEncoder::encode(QByteArrayView piece)
{
    QByteArray out;
    encode(piece, out);
    return out;
}

QByteArray DataEncoder::finish()
{
    reset();
    return endOfData().toByteArray();
}

void DataEncoder::reset()
{
    m_atLineStart = true;
    m_afterCr = false;
}

} // namespace tandemlark
