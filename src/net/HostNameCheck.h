// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSslCertificate>
#include <QString>

#include <optional>

// Whether a server's certificate is issued for the host typed in the server box, by the rules
// of RFC 9525 (with the wildcard details of RFC 6125, section 6.4.3). Qt's own check is looser:
// it also takes the common name when the certificate has subject alternative names, an address
// written as a DNS name or in the common name, and partial wildcards ("m*.example.test"). So
// the connection has Qt verify the chain only and checks the name here.
//
// - A DNS name matches only a dNSName entry, in ASCII without regard to letter case, and an
//   internationalized name only in its A-label form ("xn--"): the typed name is converted.
// - An IP address, v4 or v6, typed with or without brackets, matches only an iPAddress entry,
//   compared as an address.
// - A wildcard counts only as the whole leftmost label ("*.example.test") and stands for
//   exactly one label. It needs at least two labels beside it: RFC 9525 leaves to the client
//   how far up a wildcard may reach, and "*.test" or "*.com" would cover a whole top-level
//   domain.
// - A certificate without such entries names no server and is refused.
// - One trailing dot of the typed name (the root of the DNS) is ignored, and boxes show the
//   name without it.

namespace tandemlark {

// The host as a box shows it: as typed, without a trailing dot.
QString hostAsShown(const QString &typedHost);

// Why the certificate is not issued for the host as typed, in words that follow "refused: ";
// nothing when it is.
std::optional<QString> hostNameMismatch(
    const QSslCertificate &certificate, const QString &typedHost);

inline bool certificateNamesHost(const QSslCertificate &certificate, const QString &typedHost)
{
    return !hostNameMismatch(certificate, typedHost);
}

} // namespace tandemlark
