// SPDX-License-Identifier: GPL-3.0-or-later
// The words for a refused certificate, and the TLS settings of the secure sessions, with
// certificates the test makes.
#include "net/CertificateCheck.h"
#include "net/HostNameCheck.h"
#include "support/TestPki.h"

#include <QHostAddress>
#include <QProcess>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;
using Server = TestPki::Server;

// Holds the program's certificate checks against wording written out here and against fingerprints
// that the openssl command computes. initTestCase() makes the certificates in m_pki first, since
// the tables and tests read from them; hostName() issues one more for each of its rows. Some tests
// pass in hand-made error lists, which tests the wording apart from verification, and
// refusal_ofWhatOpensslFinds() then lets the real verification find the errors. Advice texts keep
// a %1 until a test fills in the fingerprint. The declaration below lets a Server value be a
// column of a test table.
Q_DECLARE_METATYPE(tandemlark::test::TestPki::Server)

namespace {

// The fingerprint as openssl computes it, independent of Qt.
QString opensslFingerprint(const QString &certificatePath)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("x509"), QStringLiteral("-in"), certificatePath, QStringLiteral("-noout"),
            QStringLiteral("-fingerprint"), QStringLiteral("-sha256") });
    // A failure gives an empty string. The fingerprint test checks the length of what it gets, so
    // this cannot pass for an agreement between two empty results.
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0)
        return QString();
    // openssl prints a label, "=" and the fingerprint; what follows the first "=" is taken and the
    // line end trimmed off.
    return QString::fromLatin1(openssl.readAllStandardOutput()).section(u'=', 1).trimmed();
}

// In UTC, as certificates give their times. In local time the day could differ: 23:30 UTC is
// already the next day two hours further east.
QString isoDate(const QDateTime &time)
{
    return time.toUTC().date().toString(Qt::ISODate);
}

// What the user is told to do, by cause.
const QString typeTheName = QStringLiteral("Type the name it was issued for in the server box.");
// Also expected when the issuer's certificate has expired, and it needs no fingerprint, so it
// stays when there is no certificate to take one from.
const QString renew
    = QStringLiteral("Unless this computer's date is wrong, only the server's owner can renew it.");
const QString checkTheClock = QStringLiteral("Check this computer's date and time.");
// Expected for a revoked certificate, and for one that gives no name the user could type instead.
const QString replace = QStringLiteral("Only the server's owner can replace it.");
// %1: the fingerprint.
const QString compareThenTrust
    = QStringLiteral("If the server is your own, compare this SHA-256 fingerprint with the one it "
                     "shows: %1. Then trust it as \"man tandemlark\" says under CERTIFICATES.");

} // namespace

// The _data functions run after initTestCase(), so they can put dates from the generated
// certificates into their rows.
class CertificateCheckTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void faults_data();
    void faults();
    void fingerprint_isOpensslsSha256();
    void fingerprint_ofNoCertificate_isEmpty();
    void refusal_data();
    void refusal();
    void refusal_namesAnExpiredIssuer();
    void refusal_withoutPeerCertificate_usesTheErrorsCertificate();
    void refusal_withNoCertificateAtAll_hasNoFingerprint();
    void refusal_ofWhatOpensslFinds_data();
    void refusal_ofWhatOpensslFinds();
    void hostName_data();
    void hostName();
    void configuration_isTls12OrLaterWithVerifiedPeer();
    void configuration_withoutExtras_keepsTheSystemsLazyStore();
    void configuration_extrasAreTrustedBesideTheSystemsStore();

private:
    // Made once for all the tests, because generating keys and certificates takes time. The dates
    // in it depend on the run, so expected texts read them from the certificates.
    TestPki m_pki;
};

void CertificateCheckTest::initTestCase()
{
    // An empty answer means success; otherwise it is the reason, which becomes the failure
    // message.
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
}

void CertificateCheckTest::faults_data()
{
    using E = QSslError;
    using F = CertificateFault;
    QTest::addColumn<QList<QSslError::SslError>>("errors");
    QTest::addColumn<QList<CertificateFault>>("faults");

    // No errors give no faults, so an empty list has to come out as an empty list and not as
    // "other".
    QTest::newRow("none") << QList<E::SslError>() << QList<F>();
    QTest::newRow("expired") << QList { E::CertificateExpired } << QList { F::Expired };
    QTest::newRow("not yet valid")
        << QList { E::CertificateNotYetValid } << QList { F::NotYetValid };
    QTest::newRow("self-signed") << QList { E::SelfSignedCertificate } << QList { F::SelfSigned };
    // Six errors that come to the same for the user: no trusted authority stands behind the
    // certificate. A self-signed certificate further up the chain belongs here and not to
    // "self-signed", which is about the server's own. The error's number in the row name keeps the
    // names distinct.
    for (const E::SslError error : { E::SelfSignedCertificateInChain,
             E::UnableToGetIssuerCertificate, E::UnableToGetLocalIssuerCertificate,
             E::UnableToVerifyFirstCertificate, E::InvalidCaCertificate, E::CertificateUntrusted })
        QTest::addRow("untrusted issuer %d", int(error))
            << QList { error } << QList { F::UntrustedIssuer };
    QTest::newRow("other name") << QList { E::HostNameMismatch } << QList { F::OtherName };
    QTest::newRow("revoked") << QList { E::CertificateRevoked } << QList { F::Revoked };
    // An error without a fault of its own must not be dropped, or a refused certificate would seem
    // to have nothing wrong with it.
    QTest::newRow("other") << QList { E::InvalidPurpose } << QList { F::Other };
    // Five errors make three faults: the two about the issuer become one, and so do the two about
    // the name. The order is fixed and not that of the input, where the expiry comes fourth but is
    // listed first here.
    QTest::newRow("each once, in order")
        << QList { E::HostNameMismatch, E::UnableToGetLocalIssuerCertificate,
               E::UnableToVerifyFirstCertificate, E::CertificateExpired, E::HostNameMismatch }
        << QList { F::Expired, F::UntrustedIssuer, F::OtherName };
}

void CertificateCheckTest::faults()
{
    QFETCH(QList<QSslError::SslError>, errors);
    QFETCH(QList<CertificateFault>, faults);
    // The same certificate goes with each error, so the rows differ by the error code alone.
    QList<QSslError> sslErrors;
    for (const QSslError::SslError error : errors)
        sslErrors.append(QSslError(error, m_pki.server(Server::Good).certificate));
    QCOMPARE(certificateFaults(sslErrors), faults);
}

void CertificateCheckTest::fingerprint_isOpensslsSha256()
{
    // Three different certificates, so a fixed or remembered value could not pass.
    for (const Server server : { Server::Good, Server::Expired, Server::SelfSigned }) {
        const TestCertificate &certificate = m_pki.server(server);
        const QString expected = opensslFingerprint(certificate.certificatePath);
        // A SHA-256 hash has 32 bytes, written as two hex digits each with 31 colons between them:
        // 95 characters. This also catches an openssl run that failed and gave an empty string.
        QCOMPARE(expected.size(), 32 * 3 - 1);
        QCOMPARE(sha256Fingerprint(certificate.certificate), expected);
    }
}

void CertificateCheckTest::fingerprint_ofNoCertificate_isEmpty()
{
    // Not the hash of no data, which would look like a real fingerprint. The refusal text depends
    // on this to leave the comparison out.
    QVERIFY(sha256Fingerprint(QSslCertificate()).isEmpty());
}

void CertificateCheckTest::refusal_data()
{
    using E = QSslError;
    QTest::addColumn<Server>("server");
    QTest::addColumn<QList<QSslError::SslError>>("errors");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("advice"); // %1: the fingerprint

    // The dates are read from the certificates because they are made anew for each run.
    const TestCertificate &expired = m_pki.server(Server::Expired);
    const TestCertificate &notYetValid = m_pki.server(Server::NotYetValid);
    QTest::newRow("expired") << Server::Expired << QList { E::CertificateExpired }
                             << "it expired on " + isoDate(expired.certificate.expiryDate())
                             << renew;
    // Points to the clock and not to the owner: a computer whose date is behind sees a good
    // certificate as not yet valid.
    QTest::newRow("not yet valid")
        << Server::NotYetValid << QList { E::CertificateNotYetValid }
        << "it is not valid before " + isoDate(notYetValid.certificate.effectiveDate())
        << checkTheClock;
    QTest::newRow("self-signed") << Server::SelfSigned << QList { E::SelfSignedCertificate }
                                 << QStringLiteral(
                                        "it is self-signed, and this computer does not trust it")
                                 << compareThenTrust;
    // Two errors about the same missing issuer have to give one reason, not the same sentence
    // twice.
    QTest::newRow("unknown issuer")
        << Server::UntrustedCa
        << QList { E::UnableToGetLocalIssuerCertificate, E::UnableToVerifyFirstCertificate }
        << QStringLiteral("it is not signed by an authority this computer trusts")
        << compareThenTrust;
    // Both sides are named, what the certificate says and what was asked for, so the user can see
    // which name to type.
    QTest::newRow("other name") << Server::OtherName << QList { E::HostNameMismatch }
                                << QStringLiteral("it was issued for another name "
                                                  "(other.tandemlark.test), not for 127.0.0.1")
                                << typeTheName;
    // Qt's check is not the program's: its mismatch alone, for a name that the program's own
    // check accepts, is no fault.
    QTest::newRow("Qt's mismatch, for a name the certificate has")
        << Server::Good << QList { E::HostNameMismatch, E::CertificateRevoked }
        << QStringLiteral("it has been revoked") << replace;
    QTest::newRow("revoked") << Server::Good << QList { E::CertificateRevoked }
                             << QStringLiteral("it has been revoked") << replace;
    // The words in brackets come from Qt itself, so the row holds whatever Qt version or language
    // words them. The fingerprint is given, but without the advice to trust the certificate, as
    // the cause is not one that trust would settle.
    QTest::newRow("other") << Server::Good << QList { E::InvalidPurpose }
                           << "it could not be verified ("
            + QSslError(E::InvalidPurpose).errorString() + ")"
                           << QStringLiteral("Its SHA-256 fingerprint is %1.");
    const TestCertificate &otherName = m_pki.server(Server::OtherName);
    // The order of the reasons and of the advice differ: the expiry comes first among the reasons,
    // while typing the right name comes first in the advice. Neither follows the order of the
    // errors.
    QTest::newRow("two faults") << Server::OtherName
                                << QList { E::HostNameMismatch, E::CertificateExpired }
                                << "it expired on " + isoDate(otherName.certificate.expiryDate())
            + "; it was issued for another name (other.tandemlark.test), not for 127.0.0.1"
                                << typeTheName + u' ' + renew;
    // Typing the right name would not be enough here, so both pieces of advice are expected, in
    // that order.
    QTest::newRow("another name and not trusted")
        << Server::OtherName << QList { E::HostNameMismatch, E::SelfSignedCertificate }
        << QStringLiteral("it is self-signed, and this computer does not trust it; it was issued "
                          "for another name (other.tandemlark.test), not for 127.0.0.1")
        << typeTheName + u' ' + compareThenTrust;
}

// Why, then on a line of its own what to do about it: the advice fits the cause, and the
// fingerprint is given where comparing it is what helps.
void CertificateCheckTest::refusal()
{
    QFETCH(Server, server);
    QFETCH(QList<QSslError::SslError>, errors);
    QFETCH(QString, why);
    QFETCH(QString, advice);

    const TestCertificate &certificate = m_pki.server(server);
    QList<QSslError> sslErrors;
    for (const QSslError::SslError error : errors)
        sslErrors.append(QSslError(error, certificate.certificate));
    // The reason ends with a full stop and a line break, then the advice follows. replace() is
    // used instead of arg() because much of the advice has no %1: it then passes unchanged, where
    // arg() would print a warning. The copy is needed since replace() changes the string it is
    // called on.
    const QString expected = QStringLiteral("The certificate of the server 127.0.0.1 was refused: ")
        + why + QStringLiteral(".\r\n")
        + QString(advice).replace(
            QLatin1String("%1"), opensslFingerprint(certificate.certificatePath));
    const QString text
        = certificateRefusal(sslErrors, certificate.certificate, QStringLiteral("127.0.0.1"));
    QCOMPARE(text, expected);
    // What a session that had mail to send adds: to the line of why, not a line of its own.
    QCOMPARE(refusalSayingNothingSent(text),
        QString(expected).replace(
            QLatin1String(".\r\n"), QLatin1String(". Nothing was sent.\r\n")));
}

void CertificateCheckTest::refusal_namesAnExpiredIssuer()
{
    // For a name the certificate has: the name is checked too, and the peer names it.
    const TestCertificate &peer = m_pki.server(Server::Good);
    // The error belongs to the issuer's certificate while the peer's is another one. The code is
    // the same as for an expired server certificate, so only the certificate inside the error
    // tells the two cases apart.
    const QSslCertificate &issuer = m_pki.ca().certificate;
    const QString text = certificateRefusal(
        { QSslError(QSslError::CertificateExpired, issuer) }, peer.certificate, m_pki.dnsName());
    QCOMPARE(text,
        "The certificate of the server " + m_pki.dnsName()
            + " was refused: the certificate of its issuer expired on "
            + isoDate(issuer.expiryDate()) + ".\r\n" + renew);
}

void CertificateCheckTest::refusal_withoutPeerCertificate_usesTheErrorsCertificate()
{
    const TestCertificate &selfSigned = m_pki.server(Server::SelfSigned);
    // The peer certificate is null, so the expected fingerprint can come only from the one the
    // error carries.
    const QString text = certificateRefusal(
        { QSslError(QSslError::SelfSignedCertificate, selfSigned.certificate) }, QSslCertificate(),
        QStringLiteral("mail.tandemlark.test"));
    QCOMPARE(text,
        "The certificate of the server mail.tandemlark.test was refused: it is self-signed, and "
        "this computer does not trust it.\r\n"
            + compareThenTrust.arg(opensslFingerprint(selfSigned.certificatePath)));
}

void CertificateCheckTest::refusal_withNoCertificateAtAll_hasNoFingerprint()
{
    // With neither an error nor a certificate there is still a reason, and no line break, since
    // there is no advice to follow it.
    QCOMPARE(certificateRefusal({}, QSslCertificate(), QStringLiteral("h")),
        QStringLiteral("The certificate of the server h was refused: it could not be verified."));
    // The error holds no certificate, so there is no date to give: "it has expired" takes the
    // place of "it expired on". The advice needs no fingerprint and stays.
    QCOMPARE(certificateRefusal({ QSslError(QSslError::CertificateExpired) }, QSslCertificate(),
                 QStringLiteral("h")),
        QStringLiteral("The certificate of the server h was refused: it has expired.\r\n") + renew);
    // Advice to compare a fingerprint is useless without one, so it is left out altogether, its
    // line break included.
    QCOMPARE(certificateRefusal({ QSslError(QSslError::SelfSignedCertificate) }, QSslCertificate(),
                 QStringLiteral("h")),
        QStringLiteral("The certificate of the server h was refused: it is self-signed, and this "
                       "computer does not trust it."));
    // With no line break to insert before, the sentence goes at the end.
    QCOMPARE(refusalSayingNothingSent(QStringLiteral("One line.")),
        QStringLiteral("One line. Nothing was sent."));
}

// The errors as OpenSSL reports them for each bad certificate, with the test CA trusted the
// way the program's configuration trusts it.
void CertificateCheckTest::refusal_ofWhatOpensslFinds_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<QString>("host");
    // Only the beginning of the reason, so that a date or the names may follow. An empty one means
    // that the verification must find nothing wrong.
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("advice"); // %1: the fingerprint

    const QString address = m_pki.address();
    QTest::newRow("good") << Server::Good << address << QString() << QString();
    // With the row before, this shows that the good certificate is accepted for its address and
    // for its name.
    QTest::newRow("good, by name") << Server::Good << m_pki.dnsName() << QString() << QString();
    QTest::newRow("other name") << Server::OtherName << address
                                << QStringLiteral("it was issued for another name") << typeTheName;
    QTest::newRow("expired") << Server::Expired << address << QStringLiteral("it expired on ")
                             << renew;
    QTest::newRow("not yet valid") << Server::NotYetValid << address
                                   << QStringLiteral("it is not valid before ") << checkTheClock;
    // The full stop belongs to the expected text: no second reason may follow, even though OpenSSL
    // may report several errors for a missing issuer.
    QTest::newRow("untrusted CA") << Server::UntrustedCa << address
                                  << QStringLiteral(
                                         "it is not signed by an authority this computer trusts.")
                                  << compareThenTrust;
    QTest::newRow("self-signed") << Server::SelfSigned << address
                                 << QStringLiteral("it is self-signed") << compareThenTrust;
}

void CertificateCheckTest::refusal_ofWhatOpensslFinds()
{
    QFETCH(Server, server);
    QFETCH(QString, host);
    QFETCH(QString, why);
    QFETCH(QString, advice);

    // QSslCertificate::verify() trusts what the default configuration does.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    // The default configuration belongs to the whole process. It is put back right after the
    // verification and before any check that could leave the function, because another test
    // compares the program's configuration with the default one.
    QSslConfiguration::setDefaultConfiguration(tlsConfiguration({ m_pki.ca().certificate }));
    const QList<QSslError> errors
        = QSslCertificate::verify({ m_pki.server(server).certificate }, host);
    QSslConfiguration::setDefaultConfiguration(saved);

    // For a good certificate there is no refusal to look at; if errors did turn up, their wording
    // becomes the failure message.
    if (why.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(certificateRefusal(errors, QSslCertificate(), host)));
        return;
    }
    QVERIFY(!errors.isEmpty());
    const QString text = certificateRefusal(errors, m_pki.server(server).certificate, host);
    QVERIFY2(text.startsWith("The certificate of the server " + host + " was refused: " + why),
        qPrintable(text));
    // The line break in front makes sure that the advice begins a line of its own and is complete,
    // not just the tail of a longer sentence.
    QVERIFY2(text.endsWith(u'\n'
                 + QString(advice).replace(QLatin1String("%1"),
                     opensslFingerprint(m_pki.server(server).certificatePath))),
        qPrintable(text));
    QCOMPARE(text.count(QLatin1String("\r\n")), 1); // two paragraphs, no more
}

// The name check of RFC 9525 on certificates of the test CA: the common name never counts, an
// address only as an iPAddress entry, a wildcard only as a whole leftmost label for one label.
// An empty "why" means the certificate is accepted for the host.
void CertificateCheckTest::hostName_data()
{
    // The alternative names are written as openssl's configuration has them, with the type before
    // the colon: "DNS:" for a name, "IP:" for an address.
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QStringList>("altNames");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("why");

    const QString ok;
    // Takes the names as the certificate lists them and the host as it is shown to the user. Both
    // go in with one arg() call, so neither can disturb the place of the other.
    const auto otherName = [](const QString &names, const QString &host) {
        return QStringLiteral("it was issued for another name (%1), not for %2").arg(names, host);
    };
    const QString mail = QStringLiteral("mail.example.test");
    const QStringList mailSan { QStringLiteral("DNS:mail.example.test") };
    const QStringList wildcard { QStringLiteral("DNS:*.example.test") };
    const QString v4 = QStringLiteral("127.0.0.1");

    QTest::newRow("DNS name") << mail << mailSan << mail << ok;
    // The common name equals the host and still does not help. The text says so, because the user
    // may see that very name in a certificate viewer.
    QTest::newRow("CN only") << mail << QStringList() << mail
                             << QStringLiteral(
                                    "it names no server (it has no subject alternative names, "
                                    "and its common name mail.example.test does not count), so "
                                    "it cannot be checked against mail.example.test");
    // The certificate does name a server, so it is refused as issued for another name, and the
    // matching common name is not mentioned.
    QTest::newRow("CN plus an unrelated SAN")
        << mail << QStringList { QStringLiteral("DNS:other.example.test") } << mail
        << otherName(QStringLiteral("other.example.test"), mail);
    // There are alternative names, but none for a server, so the wording differs from that for a
    // certificate with none at all.
    QTest::newRow("CN only, besides an e-mail SAN")
        << mail << QStringList { QStringLiteral("email:postmaster@example.test") } << mail
        << QStringLiteral("it names no server (none of its subject alternative names is a "
                          "server name or address, and its common name mail.example.test does "
                          "not count), so it cannot be checked against mail.example.test");

    QTest::newRow("IPv4 in an iPAddress SAN") << mail << QStringList { "IP:" + v4 } << v4 << ok;
    // The type "IP:" is followed by the address "::1", hence the three colons.
    QTest::newRow("IPv6 in an iPAddress SAN")
        << mail << QStringList { QStringLiteral("IP:::1") } << QStringLiteral("::1") << ok;
    QTest::newRow("IPv6 typed in brackets")
        << mail << QStringList { QStringLiteral("IP:::1") } << QStringLiteral("[::1]") << ok;
    // Addresses are compared by value, not as text: both spellings are ::1.
    QTest::newRow("IPv6 written out")
        << mail << QStringList { QStringLiteral("IP:0:0:0:0:0:0:0:1") }
        << QStringLiteral("0000::0001") << ok;
    // The text of the name equals the host, so "another name" alone would puzzle the user; the
    // added clause says why it does not count.
    QTest::newRow("IPv4 in a DNS SAN") << mail << QStringList { "DNS:" + v4 } << v4
                                       << otherName(v4, v4)
            + QStringLiteral("; it gives the address as a server name, and an address counts "
                             "only where a certificate gives it as an address");
    // The name is listed before the address. The host keeps the brackets it was typed with, while
    // the certificate's entries are shown without them.
    QTest::newRow("IPv6 in a DNS SAN")
        << mail << QStringList { QStringLiteral("DNS:::1"), QStringLiteral("IP:::2") }
        << QStringLiteral("[::1]")
        << otherName(QStringLiteral("::1, ::2"), QStringLiteral("[::1]"))
            + QStringLiteral("; it gives the address as a server name, and an address counts "
                             "only where a certificate gives it as an address");
    // Here the address stands in the common name alone, so the clause about an address given as a
    // server name is not expected.
    QTest::newRow("IPv4 in the CN beside a DNS SAN") << v4 << mailSan << v4 << otherName(mail, v4);
    QTest::newRow("IPv4 in the CN only")
        << v4 << QStringList() << v4
        << QStringLiteral("it names no server (it has no subject alternative names, and its "
                          "common name 127.0.0.1 does not count), so it cannot be checked "
                          "against 127.0.0.1");
    QTest::newRow("another IPv4 address") << mail << QStringList { QStringLiteral("IP:127.0.0.2") }
                                          << v4 << otherName(QStringLiteral("127.0.0.2"), v4);
    // It embeds the same four bytes but is an IPv6 address, and no conversion is made to get a
    // match.
    QTest::newRow("an IPv4-mapped IPv6 address is another address")
        << mail << QStringList { QStringLiteral("IP:::ffff:127.0.0.1") } << v4
        << otherName(QStringLiteral("::ffff:127.0.0.1"), v4);
    // The host is compared as it was typed; it is not looked up, so localhost does not become
    // 127.0.0.1.
    QTest::newRow("a DNS name against an iPAddress SAN")
        << v4 << QStringList { "IP:" + v4 } << QStringLiteral("localhost")
        << otherName(v4, QStringLiteral("localhost"));
    // The dot is taken off before deciding whether the host is an address. Otherwise "127.0.0.1."
    // would be treated as a name and match the DNS entry.
    QTest::newRow("an address with a trailing dot is an address")
        << mail << QStringList { "DNS:" + v4 } << QStringLiteral("127.0.0.1.")
        << otherName(v4, v4)
            + QStringLiteral("; it gives the address as a server name, and an address counts "
                             "only where a certificate gives it as an address");

    QTest::newRow("wildcard for one label") << mail << wildcard << mail << ok;
    // The star stands for one label, so it could cover "b" but not "a.b".
    QTest::newRow("wildcard for two labels")
        << mail << wildcard << QStringLiteral("a.b.example.test")
        << otherName(QStringLiteral("*.example.test"), QStringLiteral("a.b.example.test"));
    QTest::newRow("wildcard for no label")
        << mail << wildcard << QStringLiteral("example.test")
        << otherName(QStringLiteral("*.example.test"), QStringLiteral("example.test"));
    // The star has to be the whole label; "m*" would cover "mail" if partial wildcards were
    // allowed.
    QTest::newRow("partial wildcard m*")
        << mail << QStringList { QStringLiteral("DNS:m*.example.test") } << mail
        << otherName(QStringLiteral("m*.example.test"), mail);
    QTest::newRow("partial wildcard *mail")
        << mail << QStringList { QStringLiteral("DNS:*ail.example.test") } << mail
        << otherName(QStringLiteral("*ail.example.test"), mail);
    QTest::newRow("wildcard not leftmost")
        << mail << QStringList { QStringLiteral("DNS:mail.*.test") } << mail
        << otherName(QStringLiteral("mail.*.test"), mail);
    // One label is covered here as well, yet the name is refused because only "test" is left after
    // the star. In "*.example.test", which is accepted, two labels are left.
    QTest::newRow("wildcard over a top-level domain")
        << mail << QStringList { QStringLiteral("DNS:*.test") } << QStringLiteral("example.test")
        << otherName(QStringLiteral("*.test"), QStringLiteral("example.test"));
    QTest::newRow("wildcard alone")
        << mail << QStringList { QStringLiteral("DNS:*") } << QStringLiteral("test")
        << otherName(QStringLiteral("*"), QStringLiteral("test"));
    QTest::newRow("wildcard against an address")
        << mail << QStringList { QStringLiteral("DNS:*.0.0.1") } << v4
        << otherName(QStringLiteral("*.0.0.1"), v4);
    // The host equals the certificate's entry character for character, and is refused before any
    // comparison because a star is not allowed in a server name.
    QTest::newRow("a wildcard typed is no server name")
        << mail << wildcard << QStringLiteral("*.example.test")
        << QStringLiteral("it cannot be checked against *.example.test, which is not a valid "
                          "server name");

    const QStringList bookshop { QStringLiteral("DNS:xn--bcher-kva.example.test") };
    QTest::newRow("IDN typed in Unicode")
        << mail << bookshop << QStringLiteral("b\u00fccher.example.test") << ok;
    QTest::newRow("IDN typed as A-label")
        << mail << bookshop << QStringLiteral("xn--bcher-kva.example.test") << ok;
    // The capital letters, the umlaut among them, have to be folded to small ones, or the ASCII
    // form would come out different.
    QTest::newRow("IDN typed in Unicode upper case")
        << mail << bookshop << QStringLiteral("B\u00dcCHER.example.test") << ok;
    // The certificate's name is shown in its ASCII form and the host as the user typed it.
    QTest::newRow("another IDN") << mail << bookshop << QStringLiteral("b\u00f6cher.example.test")
                                 << otherName(QStringLiteral("xn--bcher-kva.example.test"),
                                        QStringLiteral("b\u00f6cher.example.test"));
    // The umlaut is inside a label that the star covers whole, so it makes no difference to the
    // match.
    QTest::newRow("IDN under a wildcard")
        << mail << wildcard << QStringLiteral("b\u00fccher.example.test") << ok;

    // The dot stands for the DNS root and names the same host, so it is dropped before the
    // comparison.
    QTest::newRow("trailing dot") << mail << mailSan << QStringLiteral("mail.example.test.") << ok;
    QTest::newRow("trailing dot under a wildcard")
        << mail << wildcard << QStringLiteral("mail.example.test.") << ok;
    QTest::newRow("trailing dot, shown without it")
        << mail << QStringList { QStringLiteral("DNS:other.example.test") }
        << QStringLiteral("mail.example.test.")
        << otherName(QStringLiteral("other.example.test"), mail);
    // Only one dot is dropped. What is left ends in an empty label, so the name is invalid, and it
    // is shown with the dot that remains.
    QTest::newRow("two trailing dots")
        << mail << mailSan << QStringLiteral("mail.example.test..")
        << QStringLiteral("it cannot be checked against mail.example.test., which is not a "
                          "valid server name");
    QTest::newRow("empty label") << mail << mailSan << QStringLiteral("mail..example.test")
                                 << QStringLiteral("it cannot be checked against "
                                                   "mail..example.test, which is not a valid "
                                                   "server name");

    // DNS names do not depend on case; this row and the next two have the capitals in the host, in
    // the certificate, and in both.
    QTest::newRow("upper-case name typed")
        << mail << mailSan << QStringLiteral("MAIL.Example.TEST") << ok;
    QTest::newRow("upper-case SAN")
        << mail << QStringList { QStringLiteral("DNS:MAIL.EXAMPLE.test") } << mail << ok;
    QTest::newRow("upper-case wildcard SAN")
        << mail << QStringList { QStringLiteral("DNS:*.EXAMPLE.TEST") }
        << QStringLiteral("Mail.example.Test") << ok;

    // The server names, then the addresses, each in the certificate's own order; the first
    // three, then how many more.
    QTest::newRow("names listed in order")
        << mail
        << QStringList { QStringLiteral("IP:192.0.2.7"), QStringLiteral("DNS:a.example.test"),
               QStringLiteral("DNS:b.example.test"), QStringLiteral("IP:2001:db8::7"),
               QStringLiteral("DNS:c.example.test") }
        << mail
        << otherName(
               QStringLiteral("a.example.test, b.example.test, c.example.test and 2 more"), mail);
    // A name may hold any byte: one with a NUL, as an authority may have been tricked into
    // signing, is shown with the NUL visible, so that it cannot pass for "good.test".
    const QString goodName = QStringLiteral("good.test");
    // Given as raw DER, since the plain "DNS:" form could not carry a zero byte. DER states
    // lengths ahead of the content, so a name of another length needs other leading bytes. The
    // expected text has the visible symbol U+2400 in place of the zero byte.
    QTest::newRow("a NUL in a DNS SAN, shown")
        << goodName
        << QStringList { QStringLiteral("DER:3016821467") + QByteArray("ood.test").toHex()
               + QStringLiteral("00") + QByteArray(".evil.test").toHex() }
        << goodName << otherName(QStringLiteral("good.test\u2400.evil.test"), goodName);
    // Exactly as many as are shown, so no "and 0 more" may follow. The order is the certificate's
    // own and not alphabetical.
    QTest::newRow("three names listed whole")
        << mail
        << QStringList { QStringLiteral("DNS:c.example.test"), QStringLiteral("DNS:a.example.test"),
               QStringLiteral("DNS:b.example.test") }
        << mail
        << otherName(QStringLiteral("c.example.test, a.example.test, b.example.test"), mail);
}

void CertificateCheckTest::hostName()
{
    QFETCH(QString, commonName);
    QFETCH(QStringList, altNames);
    QFETCH(QString, host);
    QFETCH(QString, why);

    // Each row gets a certificate of its own from the test CA. Its chain is not verified here, so
    // the names alone decide.
    TestCertificate issued;
    const QString made = m_pki.issue(commonName, altNames, issued);
    QVERIFY2(made.isEmpty(), qPrintable(made));

    const std::optional<QString> mismatch = hostNameMismatch(issued.certificate, host);
    // The two functions answer the same question in different forms and have to agree: no mismatch
    // exactly when the certificate names the host.
    QCOMPARE(certificateNamesHost(issued.certificate, host), why.isEmpty());
    if (why.isEmpty()) {
        QVERIFY2(!mismatch, qPrintable(mismatch.value_or(QString())));
        return;
    }
    // If no mismatch is found where one is due, the comparison fails with a readable "(accepted)"
    // instead of reading an empty optional.
    QCOMPARE(mismatch.value_or(QStringLiteral("(accepted)")), why);
    // The box shows the host as typed, but without the root's dot.
    const QString shown = host.endsWith(u'.') ? host.chopped(1) : host;
    // The user can type a name the certificate gives, but not one that is an address written
    // as a name; for a certificate that names no server only its owner can help.
    const bool typeable = std::any_of(altNames.cbegin(), altNames.cend(), [](const QString &name) {
        return name.startsWith(QLatin1String("IP:"))
            || (name.startsWith(QLatin1String("DNS:")) && QHostAddress(name.mid(4)).isNull());
    });
    // The error list is empty, so the refusal has to come from the program's own name check.
    QCOMPARE(certificateRefusal({}, issued.certificate, host),
        "The certificate of the server " + shown + " was refused: " + why + ".\r\n"
            + (typeable ? typeTheName : replace));
}

void CertificateCheckTest::configuration_isTls12OrLaterWithVerifiedPeer()
{
    // Both with and without an added authority, as adding one must not loosen the other settings.
    for (const QList<QSslCertificate> &extra :
        { QList<QSslCertificate>(), QList { m_pki.ca().certificate } }) {
        const QSslConfiguration configuration = tlsConfiguration(extra);
        QCOMPARE(configuration.protocol(), QSsl::TlsV1_2OrLater);
        QCOMPARE(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
        // No client certificate or key is set, so the program has none to present to a server.
        QVERIFY(configuration.localCertificate().isNull());
        QVERIFY(configuration.privateKey().isNull());
    }
}

void CertificateCheckTest::configuration_withoutExtras_keepsTheSystemsLazyStore()
{
    // Compared with the default configuration and not with the system's list: without extra
    // certificates the setting has to stay as Qt has it.
    QCOMPARE(tlsConfiguration().caCertificates(),
        QSslConfiguration::defaultConfiguration().caCertificates());
}

void CertificateCheckTest::configuration_extrasAreTrustedBesideTheSystemsStore()
{
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // With an empty system list the loop at the end would check nothing and the test would pass
    // without having shown anything.
    QVERIFY2(!system.isEmpty(), "no system CA certificates (package ca-certificates)");
    const QList<QSslCertificate> trusted
        = tlsConfiguration({ m_pki.ca().certificate }).caCertificates();
    QVERIFY(trusted.contains(m_pki.ca().certificate));
    // A second authority that was not passed in must stay out, which shows that just the given
    // certificate was added.
    QVERIFY(!trusted.contains(m_pki.untrustedCa().certificate));
    // Adding a certificate has to extend the system's list; if it replaced the list, servers with
    // ordinary certificates would be refused.
    for (const QSslCertificate &certificate : system)
        QVERIFY(trusted.contains(certificate));
}

// Certificates and texts need no window, so the test runs without a display.
QTEST_GUILESS_MAIN(CertificateCheckTest)
#include "tst_certificatecheck.moc"
