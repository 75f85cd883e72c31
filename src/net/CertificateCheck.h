// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

namespace tandemlark {

// Why a server's certificate was refused, in the order the box names them.
enum class CertificateFault {
    Expired,
    NotYetValid,
    SelfSigned, // not trusted: it vouches for itself
    UntrustedIssuer, // not trusted: no authority of the trust store vouches for it
    OtherName, // issued for another name than the one typed (RFC 9525, HostNameCheck.h)
    Revoked,
    Other,
};

// The faults that the errors of one handshake name, each once, in the order above.
QList<CertificateFault> certificateFaults(const QList<QSslError> &errors);

// The SHA-256 fingerprint as certificate tools show it: upper-case hex bytes joined by ":".
// Empty for a null certificate.
QString sha256Fingerprint(const QSslCertificate &certificate);

// The text of the one box a refused certificate gives, for the host as it was typed: why, in
// words, then on a line of its own what the user can do about it, fitted to why (type the
// name it was issued for; compare the fingerprint of a server of one's own, then trust it;
// check the clock). The peer certificate may be null (then the one the errors carry is used).
// Whether the certificate names the host is checked here (HostNameCheck.h), whatever Qt's
// errors say.
QString certificateRefusal(
    const QList<QSslError> &errors, const QSslCertificate &peerCertificate, const QString &host);

// The refusal of a session that had something to send: "Nothing was sent." ends its first
// line, the one that says why.
QString refusalSayingNothingSent(const QString &refusal);

// The TLS settings of every secure session: the system's default configuration and trust
// store, TLS 1.2 or later (RFC 8996 retires 1.0 and 1.1), the peer's certificate verified.
// Extra CA certificates are trusted beside the system's; only tests give any.
QSslConfiguration tlsConfiguration(const QList<QSslCertificate> &extraCaCertificates = {});

} // namespace tandemlark
