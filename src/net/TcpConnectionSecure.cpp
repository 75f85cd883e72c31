// SPDX-License-Identifier: GPL-3.0-or-later
// The secure half of the connection: TLS from the first byte (ConnectSecure), TLS on an open
// plain connection (StartTls), the certificate's verdict and the moment the connection is
// secured. The certificate's chain is Qt's to check against the system's trust store, its name
// the program's own (HostNameCheck.h); the words of a refusal are CertificateCheck's.
// Everything else (reading, writing, waiting, failures) is the same for both kinds of socket
// and stays in TcpConnection.cpp.
#include "TcpConnection.h"

#include "CertificateCheck.h"
#include "HostNameCheck.h"
#include "SocketFailure.h"

#include <QSslSocket>

#include <fcntl.h>

namespace tandemlark {

void TcpConnection::ConnectSecure(const QString &host, quint16 port)
{
    connectTo(host, port, true);
}

QSslSocket *TcpConnection::secureSocket() const
{
    return qobject_cast<QSslSocket *>(m_socket.get());
}

void TcpConnection::setExtraCaCertificates(const QList<QSslCertificate> &certificates)
{
    // Listing the system's store takes Qt a tenth of a second of reading and parsing, which
    // would freeze the window at every connection the tests time.
    m_extraCaConfiguration.reset();
    if (!certificates.isEmpty())
        m_extraCaConfiguration = tlsConfiguration(certificates);
}

QSslConfiguration TcpConnection::secureConfiguration() const
{
    return m_extraCaConfiguration ? *m_extraCaConfiguration : tlsConfiguration({});
}

std::optional<SocketError> TcpConnection::StartTls()
{
    // The server hung up right after agreeing to STARTTLS: its reply may have waited behind a
    // running handler or a held read while the hang-up came in. That is the failure a hang-up
    // during the handshake gives, whichever came first here.
    if (m_socket && m_deferredError && m_deferredError->number == SocketErrorNumber::ClosedByServer
        && !secureSocket() && m_socket->bytesAvailable() == 0) {
        Abort();
        return describeHandshakeFailure(
            QAbstractSocket::RemoteHostClosedError, QString(), serverText(m_host, m_port), true);
    }
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState || secureSocket()
        || m_deferredError)
        return SocketError { SocketErrorNumber::NotConnected,
            QStringLiteral("The connection to the server is not open.") };
    // Unread bytes in plain text would be handed out after the handshake as if they had come
    // encrypted (the plaintext command injection of RFC 3207 clients): the server, or someone
    // on the way, has put them there.
    if (m_socket->bytesAvailable() > 0) {
        Abort();
        return plainBytesBeforeTls();
    }
    // The handshake may not overtake a plain command still on its way out.
    m_socket->flush();
    if (m_socket->bytesToWrite() > 0) {
        Abort();
        return SocketError { SocketErrorNumber::TlsHandshakeFailed,
            QStringLiteral("The secure connection could not be set up: the command before it "
                           "could not be sent.") };
    }
    // The open connection moves to a QSslSocket of its own, on a second descriptor of the
    // same system socket; closing the plain socket's descriptor then leaves the connection
    // open. A fresh socket also keeps the handshake out of the plain socket's read
    // notification, which may still be running (a read handler calls this), and inside which
    // Qt would take in the server's handshake bytes without acting on them.
    const int descriptor = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<QTcpSocket> secure = makeSocket(true);
    auto *const socket = static_cast<QSslSocket *>(secure.get());
    if (descriptor < 0 || !socket->setSocketDescriptor(descriptor)) {
        if (descriptor >= 0)
            ::close(descriptor);
        Abort();
        return SocketError { SocketErrorNumber::TlsHandshakeFailed,
            QStringLiteral("The secure connection could not be set up: %1")
                .arg(socket->errorString()) };
    }
    std::unique_ptr<QTcpSocket> plain = takeSocket();
    plain->abort(); // closes its own descriptor only
    m_retired.retire(std::move(plain), false);
    m_socket = std::move(secure);
    socket->setSslConfiguration(secureConfiguration());
    socket->setPeerVerifyName(m_host); // the certificate must name the host as given
    m_handshaking = true;
    m_startTls = true;
    socket->startClientEncryption();
    return std::nullopt;
}

SocketError TcpConnection::plainBytesBeforeTls()
{
    return { SocketErrorNumber::TlsHandshakeFailed,
        QStringLiteral("The server sent more than its answer before the secure connection was "
                       "set up, which may have been forged; the connection was closed.") };
}

void TcpConnection::onSslErrors(const QList<QSslError> &errors)
{
    const SocketSlotScope scope(*this);
    QSslSocket *const socket = secureSocket();
    const QSslCertificate peer = socket->peerCertificate();
    // Qt's name check is looser than RFC 9525, so its mismatch alone is not a fault: the name is
    // checked here instead, while nothing has been sent yet.
    const bool onlyTheName = !errors.isEmpty()
        && std::all_of(errors.cbegin(), errors.cend(),
            [](const QSslError &error) { return error.error() == QSslError::HostNameMismatch; });
    if (onlyTheName && certificateNamesHost(peer, m_host)) {
        socket->ignoreSslErrors(errors);
        return;
    }
    // Never ignored: the handshake fails next (errorOccurred), and its Error event says why.
    m_certificateRefusal = certificateRefusal(errors, peer, m_host);
}

void TcpConnection::onEncrypted()
{
    const SocketSlotScope scope(*this);
    m_handshaking = false;
    m_certificateRefusal.reset();
    // A name Qt accepts may still be one that RFC 9525 refuses (the common name beside
    // subject alternative names, a partial wildcard): the connection ends before any byte of
    // the session goes out, and before it is reported.
    const QSslCertificate peer = secureSocket()->peerCertificate();
    if (!certificateNamesHost(peer, m_host)) {
        const QString refusal = certificateRefusal({}, peer, m_host);
        Abort();
        raiseError({ SocketErrorNumber::CertificateRefused, refusal });
        return;
    }
    if (m_inHandler) {
        m_securedPending = true; // raised when the running handler returns
        return;
    }
    raiseSecured();
}

void TcpConnection::raiseSecured()
{
    m_securedPending = false;
    m_inHandler = true;
    emit Secured();
    m_inHandler = false;
    sendWritten();
    afterHandler();
}

} // namespace tandemlark
