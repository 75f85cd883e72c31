// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

namespace tandemlark {

// The message text as it goes on the wire after DATA, end-of-data line included.
//
// Every CR or LF that is not part of a CR LF pair becomes CR LF, since a bare one is not
// allowed in SMTP data (RFC 5321, section 2.3.8) and servers disagree on where such a
// "line" ends, which is what SMTP smuggling exploits. Then every line that begins with "."
// gets one more in front (RFC 5321, section 4.5.2), the first line included, and CR LF "."
// CR LF ends the data. One linear pass.
QByteArray smtpData(const QByteArray &text);

} // namespace tandemlark
