// SPDX-License-Identifier: GPL-3.0-or-later
// The client's name in HELO and EHLO; see HelloName.h.
#include "HelloName.h"

#include <QHostAddress>

namespace tandemlark {

// Sites with reject_non_fqdn_helo_hostname refuse every recipient of a client that gives a
// bare address.
QByteArray helloName(const QString &localIp)
{
    QHostAddress address(localIp);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return '[' + QHostAddress(v4).toString().toLatin1() + ']';
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        address.setScopeId(QString()); // a zone means nothing to the server
        return "[IPv6:" + address.toString().toLatin1() + ']';
    }
    return '[' + localIp.toLatin1() + ']';
}

} // namespace tandemlark
