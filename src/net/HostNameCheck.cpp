// SPDX-License-Identifier: GPL-3.0-or-later
#include "HostNameCheck.h"

#include "feedback/ForeignText.h"

#include <QHostAddress>
#include <QMultiMap>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace tandemlark {

namespace {

// A refusal lists this many of the certificate's names, then how many more it has.
constexpr qsizetype namesShown = 3;

// The host as the certificate must name it: an address, or a DNS name in lower-case A-labels
// without the trailing dot.
struct Reference {
    std::optional<QHostAddress> address;
    QByteArray dnsName;
};

std::optional<QHostAddress> parseAddress(const QString &text)
{
    QHostAddress address;
    if (!address.setAddress(text))
        return std::nullopt;
    address.setScopeId(QString()); // a certificate names an address, not an interface
    return address;
}

std::optional<Reference> referenceOf(const QString &typedHost)
{
    if (typedHost.size() >= 2 && typedHost.startsWith(u'[') && typedHost.endsWith(u']')) {
        const auto address = parseAddress(typedHost.mid(1, typedHost.size() - 2));
        return address ? std::optional(Reference { address, {} }) : std::nullopt;
    }
    const QString host = hostAsShown(typedHost);
    // Also a name the connection would only resolve ("127.0.0.1." loses its dot first): what
    // reads as an address is checked as one.
    if (const auto address = parseAddress(host))
        return Reference { address, {} };
    const QByteArray name = QUrl::toAce(host).toLower();
    if (name.isEmpty() || name.startsWith('.') || name.endsWith('.') || name.contains("..")
        || name.contains('*'))
        return std::nullopt;
    return Reference { std::nullopt, name };
}

bool isAsciiName(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() > 0x20 && c.unicode() < 0x7f;
    });
}

// RFC 6125, section 6.4.3, as RFC 9525 narrows it: "*" only as the whole leftmost label, for
// exactly one non-empty label, with at least two labels beside it.
bool dnsNameMatches(const QString &presented, const QByteArray &reference)
{
    if (!isAsciiName(presented))
        return false;
    const QByteArray name = presented.toLatin1().toLower();
    if (!name.startsWith("*."))
        return !name.contains('*') && name == reference;
    const QByteArray base = name.mid(2);
    if (!base.contains('.') || base.contains('*') || base.startsWith('.') || base.endsWith('.')
        || base.contains(".."))
        return false;
    const qsizetype firstDot = reference.indexOf('.');
    return firstDot > 0 && reference.mid(firstDot + 1) == base;
}

// The names of one kind in the certificate's order: Qt's map lists them newest first.
QStringList ofKind(const QMultiMap<QSsl::AlternativeNameEntryType, QString> &alternatives,
    QSsl::AlternativeNameEntryType kind)
{
    QStringList names = alternatives.values(kind);
    std::reverse(names.begin(), names.end());
    return names;
}

// The server names, then the addresses, each in the certificate's own order. Only these are
// shown: they are what a name could have matched.
QStringList namesInOrder(const QSslCertificate &certificate)
{
    const auto alternatives = certificate.subjectAlternativeNames();
    QStringList names
        = ofKind(alternatives, QSsl::DnsEntry) + ofKind(alternatives, QSsl::IpAddressEntry);
    names.removeDuplicates();
    return names;
}

// The names as the certificate gives them, escaped: a name may hold anything, a NUL or a
// comma included ("good.test\0.evil.test").
QString listed(QStringList names)
{
    const qsizetype more = names.size() - namesShown;
    names = names.mid(0, namesShown);
    for (QString &name : names)
        name = visibleText(name);
    QString text = names.join(QStringLiteral(", "));
    if (more > 0)
        text += QStringLiteral(" and %1 more").arg(more);
    return text;
}

QString namesNoServer(const QSslCertificate &certificate, const QString &shown)
{
    const QString why = certificate.subjectAlternativeNames().isEmpty()
        ? QStringLiteral("it has no subject alternative names")
        : QStringLiteral("none of its subject alternative names is a server name or address");
    const QString commonName
        = visibleText(certificate.subjectInfo(QSslCertificate::CommonName).value(0));
    const QString commonNameNote = commonName.isEmpty()
        ? QString()
        : QStringLiteral(", and its common name %1 does not count").arg(commonName);
    return QStringLiteral("it names no server (%1%2), so it cannot be checked against %3")
        .arg(why, commonNameNote, shown);
}

} // namespace

QString hostAsShown(const QString &typedHost)
{
    return typedHost.endsWith(u'.') ? typedHost.chopped(1) : typedHost;
}

std::optional<QString> hostNameMismatch(
    const QSslCertificate &certificate, const QString &typedHost)
{
    const QString shown = hostAsShown(typedHost);
    const std::optional<Reference> reference = referenceOf(typedHost);
    if (!reference) {
        return QStringLiteral("it cannot be checked against %1, which is not a valid server name")
            .arg(shown);
    }
    const auto alternatives = certificate.subjectAlternativeNames();
    const QStringList dnsNames = alternatives.values(QSsl::DnsEntry);
    const QStringList addresses = alternatives.values(QSsl::IpAddressEntry);
    if (dnsNames.isEmpty() && addresses.isEmpty())
        return namesNoServer(certificate, shown);

    QString reason = QStringLiteral("it was issued for another name (%1), not for %2")
                         .arg(listed(namesInOrder(certificate)), shown);
    if (reference->address) {
        const auto sameAddress
            = [&](const QString &text) { return parseAddress(text) == reference->address; };
        if (std::any_of(addresses.cbegin(), addresses.cend(), sameAddress))
            return std::nullopt;
        if (std::any_of(dnsNames.cbegin(), dnsNames.cend(), sameAddress)) {
            reason += QStringLiteral(
                "; it gives the address as a server name, and an address counts only where a "
                "certificate gives it as an address");
        }
        return reason;
    }
    const auto matches
        = [&](const QString &presented) { return dnsNameMatches(presented, reference->dnsName); };
    if (std::any_of(dnsNames.cbegin(), dnsNames.cend(), matches))
        return std::nullopt;
    return reason;
}

} // namespace tandemlark
