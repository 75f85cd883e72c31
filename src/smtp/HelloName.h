// SPDX-License-Identifier: GPL-3.0-or-later
// The name the SMTP client gives in HELO and EHLO. Only the name: which command carries it,
// and when, is the session's.
#pragma once

#include <QByteArray>
#include <QString>

namespace tandemlark {

// The client's name in HELO: its IP address as an address literal (RFC 5321, section 4.1.3),
// "[192.0.2.1]" or "[IPv6:2001:db8::1]".
QByteArray helloName(const QString &localIp);

} // namespace tandemlark
