// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstring>

namespace tandemlark {

// Finds the CRs and LFs of one piece of text in order. Each byte is searched (by memchr) at
// most once for each of the two, so a piece of long LF-only lines, or of CRs with no LF at
// all, still costs one pass.
class LineBreakFinder {
public:
    LineBreakFinder(const char *begin, const char *end)
        : m_end(end)
        , m_cr(begin)
        , m_lf(begin)
    {
    }

    // The first CR or LF at or after from, or the end of the piece.
    const char *next(const char *from)
    {
        if (!m_searched || m_cr < from)
            m_cr = find(from, '\r');
        if (!m_searched || m_lf < from)
            m_lf = find(from, '\n');
        m_searched = true;
        return m_cr < m_lf ? m_cr : m_lf;
    }

private:
    const char *find(const char *from, char c) const
    {
        const void *found = std::memchr(from, c, static_cast<std::size_t>(m_end - from));
        return found ? static_cast<const char *>(found) : m_end;
    }

    const char *const m_end;
    const char *m_cr;
    const char *m_lf;
    bool m_searched = false;
};

} // namespace tandemlark
