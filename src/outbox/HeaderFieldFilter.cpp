// SPDX-License-Identifier: GPL-3.0-or-later
#include "HeaderFieldFilter.h"

#include "LineBreaks.h"

#include <utility>

namespace tandemlark {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

HeaderFieldFilter::HeaderFieldFilter(QByteArray fieldName)
    : m_name(std::move(fieldName).toLower())
{
}

void HeaderFieldFilter::reset()
{
    m_state = State::LineStart;
    m_held.clear();
    m_keptLineEndsInBareCr = false;
}

void HeaderFieldFilter::finish(QByteArray &out)
{
    if (m_state == State::Name)
        out.append(m_held);
    reset();
}

QByteArray HeaderFieldFilter::filter(QByteArrayView piece)
{
    QByteArray out;
    filter(piece, out);
    return out;
}

void HeaderFieldFilter::filter(QByteArrayView piece, QByteArray &out)
{
    const char *cursor = piece.data();
    const char *const end = cursor + piece.size();
    LineBreakFinder breaks(cursor, end);
    while (cursor < end) {
        switch (m_state) {
        case State::LineStart:
        case State::LineStartAfterDropped:
            if (isLineBreak(*cursor)) {
                m_state = State::Body; // the empty line that ends the header block
            } else if (m_state == State::LineStartAfterDropped && isBlank(*cursor)) {
                m_state = State::Drop;
            } else {
                m_state = State::Name;
            }
            break;
        case State::Name:
            cursor = matchName(cursor, out);
            break;
        case State::Keep:
        case State::Drop: {
            const char *const lineEnd = breaks.next(cursor);
            const bool keep = m_state == State::Keep;
            const char *const next = lineEnd == end ? end : lineEnd + 1;
            if (keep)
                out.append(cursor, next - cursor);
            if (lineEnd != end) {
                if (*lineEnd == '\r')
                    m_state = keep ? State::KeepAfterCr : State::DropAfterCr;
                else
                    m_state = keep ? State::LineStart : State::LineStartAfterDropped;
            }
            cursor = next;
            break;
        }
        case State::KeepAfterCr:
        case State::DropAfterCr: {
            const bool keep = m_state == State::KeepAfterCr;
            if (*cursor == '\n') {
                if (keep)
                    out.append('\n');
                ++cursor;
            } else if (keep) {
                m_keptLineEndsInBareCr = true;
            }
            m_state = keep ? State::LineStart : State::LineStartAfterDropped;
            break;
        }
        case State::Body:
            out.append(cursor, end - cursor);
            cursor = end;
            break;
        }
    }
}

// Holds the bytes that match the field's name, then blanks, until the line proves to be the
// field's (a colon: it is left out) or another (what was held goes out again).
const char *HeaderFieldFilter::matchName(const char *cursor, QByteArray &out)
{
    const char c = *cursor;
    const qsizetype matched = m_held.size();
    bool holds = false;
    if (matched < m_name.size()) {
        holds = lowered(c) == m_name.at(matched);
    } else if (c == ':') {
        // The CR that ended the kept line before the field would pair with an LF after it (an
        // empty line of a bare LF) into one line end, and the header would swallow the body.
        if (std::exchange(m_keptLineEndsInBareCr, false))
            out.append('\n');
        m_held.clear();
        m_state = State::Drop;
        return cursor + 1;
    } else {
        holds = isBlank(c) && matched - m_name.size() < maximumNameSpace;
    }
    if (holds) {
        m_held.append(c);
        return cursor + 1;
    }
    out.append(m_held);
    m_held.clear();
    m_keptLineEndsInBareCr = false;
    m_state = State::Keep;
    return cursor;
}

} // namespace tandemlark
