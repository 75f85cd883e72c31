// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace tandemlark {

// Leaves one header field out of a message text as it streams past, such as the Bcc field,
// whose addresses must not reach the other recipients (RFC 5322, section 3.6.3). Put in front
// of the DataEncoder; the file itself is never changed.
//
// A field is left out whole: its line, whose name matches without regard to case (white space
// before the colon allowed, as the obsolete syntax of section 4.5 has it), and the folded
// continuation lines that follow it (those that begin with a space or a tab, section 2.2.3).
// Lines end where the data on the wire ends them, at CR LF, a bare CR or a bare LF, so no
// line the server sees as a header line escapes the filter. Only the header block is looked
// at: from the first empty line on, every byte passes. Every other byte passes unchanged, but
// for one: a kept line that ends in a bare CR, with a left-out field after it, goes out ending
// in CR LF (as the wire has it anyway), so that its CR cannot pair with the LF of an empty line
// after the field. The empty line that ends the header is thus always one empty line, and no
// line of the body can become a header line.
//
// Between pieces the filter holds at most the start of one line that may still turn out to
// be the field's name (its name and up to maximumNameSpace blanks after it).
class HeaderFieldFilter {
public:
    static constexpr qsizetype maximumNameSpace = 998; // the line limit of section 2.1.1

    explicit HeaderFieldFilter(QByteArray fieldName);

    // Appends what passes of the next piece of the text to out.
    void filter(QByteArrayView piece, QByteArray &out);
    QByteArray filter(QByteArrayView piece);

    // Appends the held start of a last line that never ended; ready for the next message.
    void finish(QByteArray &out);

    void reset();

private:
    enum class State {
        LineStart,
        LineStartAfterDropped, // a line that begins with a blank still belongs to the field
        Name, // the line so far (held) may be the field's name
        Keep,
        KeepAfterCr, // an LF next is the pair of the CR that ended a kept line
        Drop,
        DropAfterCr,
        Body,
    };

    const char *matchName(const char *cursor, QByteArray &out);

    QByteArray m_name; // lowercase
    State m_state = State::LineStart;
    QByteArray m_held;
    bool m_keptLineEndsInBareCr = false; // and nothing has gone out since
};

} // namespace tandemlark
