// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

namespace tandemlark::pop3text {

// The line end of every command and reply (RFC 1939, section 3).
inline const QByteArray crlf("\r\n", 2);

// A reply as a box quotes it: a hostile server's megabyte line is cut to its beginning.
inline QByteArray shortened(const QByteArray &reply)
{
    constexpr qsizetype shown = 1000;
    return reply.size() <= shown ? reply : reply.left(shown) + "...";
}

} // namespace tandemlark::pop3text
