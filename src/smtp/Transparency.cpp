// SPDX-License-Identifier: GPL-3.0-or-later
#include "Transparency.h"

#include <algorithm>

namespace tandemlark {

QByteArray smtpData(const QByteArray &text)
{
    static const QByteArray endOfData("\r\n.\r\n", 5);
    QByteArray out;
    // Room for a few hundred stuffed dots or mended line ends before any reallocation.
    out.reserve(text.size() + text.size() / 64 + endOfData.size() + 16);

    const char *cursor = text.constData();
    const char *const end = cursor + text.size();
    const auto isLineBreak = [](char c) { return c == '\r' || c == '\n'; };
    while (cursor < end) {
        // At the start of a line.
        if (*cursor == '.')
            out.append('.');
        const char *lineEnd = std::find_if(cursor, end, isLineBreak);
        out.append(cursor, lineEnd - cursor);
        if (lineEnd == end)
            break;
        out.append("\r\n", 2);
        const bool pair = *lineEnd == '\r' && lineEnd + 1 < end && lineEnd[1] == '\n';
        cursor = lineEnd + (pair ? 2 : 1);
    }
    out.append(endOfData);
    return out;
}

} // namespace tandemlark
