// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Connection.h"

#include <QAbstractSocket>
#include <QString>

namespace tandemlark {

// The words and numbers a connection reports for what its socket said: Qt's errors and
// OpenSSL's texts turned into the user's (SocketErrorNumber and a sentence). It only
// describes; when and to whom a failure is reported is the connection's business.

// A failure of the socket itself: refused, reset, unreachable, closed, ...
SocketError describeSocketError(QAbstractSocket::SocketError error, const QString &qtText);

// Whether the socket's error is one of the TLS layer's.
bool isTlsFault(QAbstractSocket::SocketError error);

// A failure while the TLS handshake was under way. server: HOST:PORT as serverText() gives it;
// afterStartTls: the handshake began on an open plain connection (STARTTLS).
SocketError describeHandshakeFailure(QAbstractSocket::SocketError error, const QString &qtText,
    const QString &server, bool afterStartTls);

// HOST:PORT as typed, an IPv6 address in brackets.
QString serverText(const QString &host, quint16 port);

} // namespace tandemlark
