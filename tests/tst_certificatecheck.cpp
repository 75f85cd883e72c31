// The words for a refused certificate, and the TLS settings of the secure sessions, with
// certificates the test makes.
#include "net/CertificateCheck.h"
#include "support/TestPki.h"

#include <QProcess>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;
using Server = TestPki::Server;

Q_DECLARE_METATYPE(tandemlark::test::TestPki::Server)

namespace {

// The fingerprint as openssl computes it, independent of Qt.
QString opensslFingerprint(const QString &certificatePath)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("x509"), QStringLiteral("-in"), certificatePath, QStringLiteral("-noout"),
            QStringLiteral("-fingerprint"), QStringLiteral("-sha256") });
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0)
        return QString();
    return QString::fromLatin1(openssl.readAllStandardOutput()).section(u'=', 1).trimmed();
}

QString isoDate(const QDateTime &time)
{
    return time.toUTC().date().toString(Qt::ISODate);
}

} // namespace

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
    void configuration_isTls12OrLaterWithVerifiedPeer();
    void configuration_withoutExtras_keepsTheSystemsLazyStore();
    void configuration_extrasAreTrustedBesideTheSystemsStore();

private:
    TestPki m_pki;
};

void CertificateCheckTest::initTestCase()
{
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
}

void CertificateCheckTest::faults_data()
{
    using E = QSslError;
    using F = CertificateFault;
    QTest::addColumn<QList<QSslError::SslError>>("errors");
    QTest::addColumn<QList<CertificateFault>>("faults");

    QTest::newRow("none") << QList<E::SslError>() << QList<F>();
    QTest::newRow("expired") << QList { E::CertificateExpired } << QList { F::Expired };
    QTest::newRow("not yet valid")
        << QList { E::CertificateNotYetValid } << QList { F::NotYetValid };
    QTest::newRow("self-signed") << QList { E::SelfSignedCertificate } << QList { F::SelfSigned };
    for (const E::SslError error : { E::SelfSignedCertificateInChain,
             E::UnableToGetIssuerCertificate, E::UnableToGetLocalIssuerCertificate,
             E::UnableToVerifyFirstCertificate, E::InvalidCaCertificate, E::CertificateUntrusted })
        QTest::addRow("untrusted issuer %d", int(error))
            << QList { error } << QList { F::UntrustedIssuer };
    QTest::newRow("other name") << QList { E::HostNameMismatch } << QList { F::OtherName };
    QTest::newRow("revoked") << QList { E::CertificateRevoked } << QList { F::Revoked };
    QTest::newRow("other") << QList { E::InvalidPurpose } << QList { F::Other };
    QTest::newRow("each once, in order")
        << QList { E::HostNameMismatch, E::UnableToGetLocalIssuerCertificate,
               E::UnableToVerifyFirstCertificate, E::CertificateExpired, E::HostNameMismatch }
        << QList { F::Expired, F::UntrustedIssuer, F::OtherName };
}

void CertificateCheckTest::faults()
{
    QFETCH(QList<QSslError::SslError>, errors);
    QFETCH(QList<CertificateFault>, faults);
    QList<QSslError> sslErrors;
    for (const QSslError::SslError error : errors)
        sslErrors.append(QSslError(error, m_pki.server(Server::Good).certificate));
    QCOMPARE(certificateFaults(sslErrors), faults);
}

void CertificateCheckTest::fingerprint_isOpensslsSha256()
{
    for (const Server server : { Server::Good, Server::Expired, Server::SelfSigned }) {
        const TestCertificate &certificate = m_pki.server(server);
        const QString expected = opensslFingerprint(certificate.certificatePath);
        QCOMPARE(expected.size(), 32 * 3 - 1);
        QCOMPARE(sha256Fingerprint(certificate.certificate), expected);
    }
}

void CertificateCheckTest::fingerprint_ofNoCertificate_isEmpty()
{
    QVERIFY(sha256Fingerprint(QSslCertificate()).isEmpty());
}

void CertificateCheckTest::refusal_data()
{
    using E = QSslError;
    QTest::addColumn<Server>("server");
    QTest::addColumn<QList<QSslError::SslError>>("errors");
    QTest::addColumn<QString>("why");

    const TestCertificate &expired = m_pki.server(Server::Expired);
    const TestCertificate &notYetValid = m_pki.server(Server::NotYetValid);
    QTest::newRow("expired") << Server::Expired << QList { E::CertificateExpired }
                             << "it expired on " + isoDate(expired.certificate.expiryDate());
    QTest::newRow("not yet valid")
        << Server::NotYetValid << QList { E::CertificateNotYetValid }
        << "it is not valid before " + isoDate(notYetValid.certificate.effectiveDate());
    QTest::newRow("self-signed") << Server::SelfSigned << QList { E::SelfSignedCertificate }
                                 << QStringLiteral(
                                        "it is self-signed, and this computer does not trust it");
    QTest::newRow("unknown issuer")
        << Server::UntrustedCa
        << QList { E::UnableToGetLocalIssuerCertificate, E::UnableToVerifyFirstCertificate }
        << QStringLiteral("it is not signed by an authority this computer trusts");
    QTest::newRow("other name") << Server::OtherName << QList { E::HostNameMismatch }
                                << QStringLiteral("it was issued for another name "
                                                  "(other.tandemlark.test), not for 127.0.0.1");
    QTest::newRow("other name, all names listed")
        << Server::Good << QList { E::HostNameMismatch }
        << QStringLiteral(
               "it was issued for another name (mail.tandemlark.test, 127.0.0.1), not for "
               "127.0.0.1");
    QTest::newRow("revoked") << Server::Good << QList { E::CertificateRevoked }
                             << QStringLiteral("it has been revoked");
    QTest::newRow("other") << Server::Good << QList { E::InvalidPurpose }
                           << "it could not be verified ("
            + QSslError(E::InvalidPurpose).errorString() + ")";
    QTest::newRow("two faults") << Server::Expired
                                << QList { E::HostNameMismatch, E::CertificateExpired }
                                << "it expired on " + isoDate(expired.certificate.expiryDate())
            + "; it was issued for another name (mail.tandemlark.test, 127.0.0.1), not for "
              "127.0.0.1";
}

void CertificateCheckTest::refusal()
{
    QFETCH(Server, server);
    QFETCH(QList<QSslError::SslError>, errors);
    QFETCH(QString, why);

    const TestCertificate &certificate = m_pki.server(server);
    QList<QSslError> sslErrors;
    for (const QSslError::SslError error : errors)
        sslErrors.append(QSslError(error, certificate.certificate));
    const QString expected = QStringLiteral("The certificate of the server 127.0.0.1 was refused: ")
        + why + QStringLiteral(".\r\nSHA-256 fingerprint: ")
        + opensslFingerprint(certificate.certificatePath);
    QCOMPARE(certificateRefusal(sslErrors, certificate.certificate, QStringLiteral("127.0.0.1")),
        expected);
}

void CertificateCheckTest::refusal_namesAnExpiredIssuer()
{
    const TestCertificate &peer = m_pki.server(Server::Good);
    const QSslCertificate &issuer = m_pki.ca().certificate;
    const QString text = certificateRefusal({ QSslError(QSslError::CertificateExpired, issuer) },
        peer.certificate, QStringLiteral("h"));
    QCOMPARE(text,
        "The certificate of the server h was refused: the certificate of its issuer expired on "
            + isoDate(issuer.expiryDate())
            + ".\r\nSHA-256 fingerprint: " + opensslFingerprint(peer.certificatePath));
}

void CertificateCheckTest::refusal_withoutPeerCertificate_usesTheErrorsCertificate()
{
    const TestCertificate &expired = m_pki.server(Server::Expired);
    const QString text
        = certificateRefusal({ QSslError(QSslError::CertificateExpired, expired.certificate) },
            QSslCertificate(), QStringLiteral("mail.tandemlark.test"));
    QCOMPARE(text,
        "The certificate of the server mail.tandemlark.test was refused: it expired on "
            + isoDate(expired.certificate.expiryDate())
            + ".\r\nSHA-256 fingerprint: " + opensslFingerprint(expired.certificatePath));
}

void CertificateCheckTest::refusal_withNoCertificateAtAll_hasNoFingerprint()
{
    QCOMPARE(certificateRefusal({}, QSslCertificate(), QStringLiteral("h")),
        QStringLiteral("The certificate of the server h was refused: it could not be verified."));
    QCOMPARE(certificateRefusal({ QSslError(QSslError::CertificateExpired) }, QSslCertificate(),
                 QStringLiteral("h")),
        QStringLiteral("The certificate of the server h was refused: it has expired."));
}

// The errors as OpenSSL reports them for each bad certificate, with the test CA trusted the
// way the program's configuration trusts it.
void CertificateCheckTest::refusal_ofWhatOpensslFinds_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("why");

    const QString address = m_pki.address();
    QTest::newRow("good") << Server::Good << address << QString();
    QTest::newRow("good, by name") << Server::Good << m_pki.dnsName() << QString();
    QTest::newRow("other name") << Server::OtherName << address
                                << QStringLiteral("it was issued for another name");
    QTest::newRow("expired") << Server::Expired << address << QStringLiteral("it expired on ");
    QTest::newRow("not yet valid")
        << Server::NotYetValid << address << QStringLiteral("it is not valid before ");
    QTest::newRow("untrusted CA") << Server::UntrustedCa << address
                                  << QStringLiteral(
                                         "it is not signed by an authority this computer trusts.");
    QTest::newRow("self-signed") << Server::SelfSigned << address
                                 << QStringLiteral("it is self-signed");
}

void CertificateCheckTest::refusal_ofWhatOpensslFinds()
{
    QFETCH(Server, server);
    QFETCH(QString, host);
    QFETCH(QString, why);

    // QSslCertificate::verify() trusts what the default configuration does.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration::setDefaultConfiguration(tlsConfiguration({ m_pki.ca().certificate }));
    const QList<QSslError> errors
        = QSslCertificate::verify({ m_pki.server(server).certificate }, host);
    QSslConfiguration::setDefaultConfiguration(saved);

    if (why.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(certificateRefusal(errors, QSslCertificate(), host)));
        return;
    }
    QVERIFY(!errors.isEmpty());
    const QString text = certificateRefusal(errors, m_pki.server(server).certificate, host);
    QVERIFY2(text.startsWith("The certificate of the server " + host + " was refused: " + why),
        qPrintable(text));
    QVERIFY2(text.endsWith("\r\nSHA-256 fingerprint: "
                 + opensslFingerprint(m_pki.server(server).certificatePath)),
        qPrintable(text));
}

void CertificateCheckTest::configuration_isTls12OrLaterWithVerifiedPeer()
{
    for (const QList<QSslCertificate> &extra :
        { QList<QSslCertificate>(), QList { m_pki.ca().certificate } }) {
        const QSslConfiguration configuration = tlsConfiguration(extra);
        QCOMPARE(configuration.protocol(), QSsl::TlsV1_2OrLater);
        QCOMPARE(configuration.peerVerifyMode(), QSslSocket::VerifyPeer);
        QVERIFY(configuration.localCertificate().isNull());
        QVERIFY(configuration.privateKey().isNull());
    }
}

void CertificateCheckTest::configuration_withoutExtras_keepsTheSystemsLazyStore()
{
    QCOMPARE(tlsConfiguration().caCertificates(),
        QSslConfiguration::defaultConfiguration().caCertificates());
}

void CertificateCheckTest::configuration_extrasAreTrustedBesideTheSystemsStore()
{
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    QVERIFY2(!system.isEmpty(), "no system CA certificates (package ca-certificates)");
    const QList<QSslCertificate> trusted
        = tlsConfiguration({ m_pki.ca().certificate }).caCertificates();
    QVERIFY(trusted.contains(m_pki.ca().certificate));
    QVERIFY(!trusted.contains(m_pki.untrustedCa().certificate));
    for (const QSslCertificate &certificate : system)
        QVERIFY(trusted.contains(certificate));
}

QTEST_GUILESS_MAIN(CertificateCheckTest)
#include "tst_certificatecheck.moc"
