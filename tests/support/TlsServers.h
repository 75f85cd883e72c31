// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TestPki.h"

#include <QByteArrayList>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

namespace tandemlark::test {

// A loopback server whose clients get a QSslSocket with a test certificate: TLS from the
// first byte, or plain until the test calls upgrade(), as a server does after its STARTTLS
// reply. Serves the latest client only.
class TlsLoopbackServer : public QTcpServer {
    Q_OBJECT
public:
    enum class Mode { Implicit, Plain };

    // Port 0 picks a free one; a server on a fixed port may fail to listen (isListening()).
    TlsLoopbackServer(const TestCertificate &certificate, Mode mode,
        const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    quint16 port() const { return serverPort(); }

    // Moves the latest client to TLS; bytes already received stay plain.
    void upgrade();
    void send(const QByteArray &bytes);

    QPointer<QSslSocket> peer;
    int clients = 0;
    int handshakesDone = 0;
    QByteArray received; // every byte from the latest client, decrypted where it was secure
    QByteArray receivedSecure; // the part of it that came over TLS

signals:
    void clientReady(); // implicit: after the handshake; plain: once connected
    void secured(); // a handshake is done
    void bytesReceived(const QByteArray &bytes);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslConfiguration m_configuration;
    Mode m_mode;
};

// An SMTP server on TLS for the secure sessions: smtps (implicit TLS) or submission
// (STARTTLS), offering AUTH once the connection is secure, with one account.
class TlsSmtpServer final : public QObject {
    Q_OBJECT
public:
    static inline const QByteArray user = "sender@example.org";
    static inline const QByteArray password = "p\xc3\xa4ss word";

    TlsSmtpServer(const TestCertificate &certificate, TlsLoopbackServer::Mode mode,
        const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    quint16 port() const { return m_server.port(); }
    // Empty when listening, else why not.
    QString listenError() const
    {
        return m_server.isListening() ? QString() : m_server.errorString();
    }

    QByteArray authMechanisms = "PLAIN LOGIN"; // offered after TLS; empty offers no AUTH
    bool offerStartTls = true;
    QByteArray afterStartTlsReply; // sent in the same write as the reply to STARTTLS
    bool requireAuth = true; // MAIL FROM before a login gets 530
    // The one account it accepts; a test may give it another one (typed where ASCII is easier).
    QByteArray acceptedUser = user;
    QByteArray acceptedPassword = password;

    QByteArrayList lines; // every line received, decrypted, "tls " or "plain " in front
    QByteArrayList messages; // the data of each accepted message, un-stuffed
    QByteArrayList authMechanismsUsed;
    int loginsAccepted = 0;
    int loginsRefused = 0;
    TlsLoopbackServer &transport() { return m_server; }

private:
    void beginSession();
    void onBytes(const QByteArray &bytes);
    void onLine(const QByteArray &line);
    void reply(const QByteArray &bytes) { m_server.send(bytes); }
    void checkLogin(const QByteArray &plainResponse);
    bool secure() const { return m_server.peer && m_server.peer->isEncrypted(); }

    enum class Step { Command, Data, AuthPlainResponse, LoginUser, LoginPassword };

    TlsLoopbackServer m_server;
    QByteArray m_buffer;
    Step m_step = Step::Command;
    QByteArray m_data;
    QByteArray m_loginUser;
    bool m_authenticated = false;
};

} // namespace tandemlark::test
