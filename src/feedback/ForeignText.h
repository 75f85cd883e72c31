// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace tandemlark {

// Text that came from outside the program (a server's reply, a certificate's names, a value
// read from a file) as a message box or a status box may show it. Every control character
// (C0, DEL, C1), every bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) and the line and paragraph separators (U+2028, U+2029) is shown as a visible
// escape, so that such a text can neither forge a line of what the box says nor reorder it:
// C0 and DEL as their control pictures ("␍" for CR, "␀" for NUL), the others as "<U+202E>".
// Only what is shown is escaped: the wire, the files and smtp.log keep every byte.
enum class LineEnds {
    Escaped, // a text shown within a line of the program's own
    Kept, // a text shown as lines of its own: each CR LF stays, the end of one of its lines
};
QString visibleText(QStringView text, LineEnds lineEnds = LineEnds::Escaped);
// Bytes, decoded as the system's 8-bit text.
QString visibleText(const QByteArray &bytes, LineEnds lineEnds = LineEnds::Escaped);

// Whether visibleText would show the character as an escape.
bool needsEscape(char16_t c);

} // namespace tandemlark
