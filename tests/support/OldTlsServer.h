// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TestPki.h"

#include <QProcess>
#include <QString>

namespace tandemlark::test {

// `openssl s_server` offering one old protocol version only (versionOption: -tls1, -tls1_1),
// at OpenSSL 3's security level 0, without which it would offer them to nobody. It keeps
// running while its standard input stays open; stopped by its own process id.
class OldTlsServer {
public:
    OldTlsServer() = default;
    ~OldTlsServer();
    OldTlsServer(const OldTlsServer &) = delete;
    OldTlsServer &operator=(const OldTlsServer &) = delete;

    // Empty on success, else why not (with openssl's own words).
    QString start(const TestCertificate &certificate, const QString &versionOption);
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace tandemlark::test
