// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace tandemlark {

// Where a protocol session shows its progress: each write replaces the whole text.
class StatusSink {
public:
    virtual ~StatusSink() = default;
    virtual void setText(const QByteArray &text) = 0;
    // One write of a text too long to hold, given in pieces: the text is the pieces in order,
    // and it is complete with endText(). The sink may keep only its beginning.
    virtual void beginText(QByteArrayView firstPiece) = 0;
    virtual void appendText(QByteArrayView piece) = 0;
    virtual void endText() = 0;
    // Everything shown so far must now reach whatever records it (the SMTP log), which may
    // gather the texts of a turn of the event loop: the session says so before it judges
    // another reply, and when a handler of its is done.
    virtual void commit() { }
};

} // namespace tandemlark
