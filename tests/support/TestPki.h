// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

#include <map>

namespace tandemlark::test {

struct TestCertificate {
    QString certificatePath; // PEM
    QString keyPath; // PEM, not encrypted
    QSslCertificate certificate;
    QSslKey key;
};

// What a test server presents: the certificate and its key, asking the client for none.
QSslConfiguration serverConfiguration(const TestCertificate &certificate);

// A test certificate authority and server certificates made with Debian's openssl command,
// all in a temporary folder: the seam through which a test makes the program trust a server
// it starts itself. The keys are P-256 (quick to make); the certificates are sha256-signed.
class TestPki {
public:
    enum class Server {
        Good, // issued by the test CA for the address and the DNS name
        OtherName, // issued by the test CA for otherDnsName only
        Expired, // by the test CA, for the right names; ended a day ago
        NotYetValid, // by the test CA, for the right names; begins in 30 days
        UntrustedCa, // for the right names, by a second CA that no test trusts
        SelfSigned, // for the right names, signed by its own key
    };

    static inline const QString otherDnsName = QStringLiteral("other.tandemlark.test");

    // The good certificates name the loopback address (subjectAltName IP) and the DNS name.
    explicit TestPki(QString address = QStringLiteral("127.0.0.1"),
        QString dnsName = QStringLiteral("mail.tandemlark.test"));

    // Makes the authorities and every server certificate. Empty on success, else what went
    // wrong (with openssl's own words).
    QString create();

    QString address() const { return m_address; }
    QString dnsName() const { return m_dnsName; }
    // The CA a test trusts (its certificate and key) and the one it never does.
    const TestCertificate &ca() const { return m_ca; }
    const TestCertificate &untrustedCa() const { return m_untrustedCa; }
    const TestCertificate &server(Server which) const { return m_servers.at(which); }
    QString folder() const { return m_folder.path(); }

    // Issues one more certificate by the trusted CA, valid from yesterday for 30 days, with the
    // common name and the subject alternative names given in openssl's form
    // ("DNS:mail.example.test", "IP:::1"; none when the list is empty). name names its files.
    // Empty on success, else what went wrong.
    QString issue(const QString &name, const QString &commonName, const QStringList &altNames,
        TestCertificate &issued);
    // The same with files of its own, named by a count: for a table of certificates, one a row.
    QString issue(const QString &commonName, const QStringList &altNames, TestCertificate &issued);

private:
    QString run(const QStringList &arguments);
    // section: "trusted" or "untrusted", the authority's section of the openssl configuration
    TestCertificate &authority(const QString &section);
    QString makeAuthority(const QString &section, const QString &commonName);
    QString makeServer(Server which, const QString &name, const QString &section,
        const QStringList &altNames, const QString &startDate, const QString &endDate);
    QString makeLeaf(TestCertificate &leaf, const QString &name, const QString &section,
        const QString &commonName, const QStringList &altNames, const QString &startDate,
        const QString &endDate);
    QString makeSelfSigned(const QString &name, const QStringList &altNames);
    QString load(TestCertificate &certificate);
    QString path(const QString &name) const { return m_folder.filePath(name); }

    QString m_address;
    QString m_dnsName;
    QTemporaryDir m_folder;
    QString m_openssl;
    TestCertificate m_ca;
    TestCertificate m_untrustedCa;
    std::map<Server, TestCertificate> m_servers;
    int m_issued = 0; // certificates issued without a name of their own
};

} // namespace tandemlark::test
