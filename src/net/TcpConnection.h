// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "AddressRace.h"
#include "Connection.h"
#include "ReplyWait.h"
#include "RetiredSockets.h"

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <array>
#include <memory>
#include <vector>

class QSslError;
class QSslSocket;
class QTcpSocket;

namespace tandemlark {

// The connection on a real socket. Each Connect uses a fresh socket, so nothing of a dropped
// connection can reach the next one. A host name is looked up and its addresses of both
// families raced (AddressRace); an address typed as such is connected to alone. A plain
// session has a QTcpSocket, exactly as it always had; a secure one a QSslSocket, which
// STARTTLS puts on the open connection. Certificates are checked against the system's trust
// store and the host as given (tlsConfiguration(), and the name by RFC 9525 in
// HostNameCheck.h); a certificate that does not verify is never accepted anyway.
//
// A socket is never deleted while Qt may still be inside one of its notifications: a dropped
// socket is disconnected from this object and handed to RetiredSockets, which deletes it only
// at a moment when no slot of this object for a socket signal is running (a handler of the
// sessions may have opened a modal box inside one). The wait for a reply is ReplyWait's, the
// words for failures SocketFailure's; this class ties them to the socket and the sessions.
class TcpConnection final : public Connection {
    Q_OBJECT
public:
    // Connecting longer than this is a failure (TimedOut).
    static constexpr int defaultConnectTimeoutMs = 30'000;
    // A lingering close is given this long to deliver what was already sent.
    static constexpr int closeLingerMs = RetiredSockets::lingerMs;

    explicit TcpConnection(
        QObject *parent = nullptr, int connectTimeoutMs = defaultConnectTimeoutMs);
    ~TcpConnection() override;

    void Close() override;
    void Abort() override;
    void setLocalPort(quint16 port) override { m_localPort = port; }
    void Connect(const QString &host, quint16 port) override;
    void ConnectSecure(const QString &host, quint16 port) override;
    std::optional<SocketError> StartTls() override;
    std::optional<SocketError> SendData(const QByteArray &bytes) override;
    qint64 bytesToWrite() const override;
    QByteArray GetData() override;
    void holdReading(bool held) override;
    QString LocalIP() const override;
    void awaitReply(int timeoutMs) override;
    void stopAwaitingReply() override;

    // For tests only: certificate authorities trusted beside the system's, for the
    // connections opened from now on. The program never sets any.
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);

private:
    // Counts a slot for a socket signal while it runs. When the outermost one returns, the
    // sockets retired meanwhile may be deleted, from a queued call: by then Qt has left the
    // notification that raised the signal.
    class SocketSlotScope {
    public:
        explicit SocketSlotScope(TcpConnection &connection)
            : m_connection(connection)
        {
            ++m_connection.m_socketSlotDepth;
        }
        ~SocketSlotScope()
        {
            if (--m_connection.m_socketSlotDepth == 0)
                m_connection.m_retired.scheduleReap();
        }
        SocketSlotScope(const SocketSlotScope &) = delete;
        SocketSlotScope &operator=(const SocketSlotScope &) = delete;

    private:
        TcpConnection &m_connection;
    };

    // Connected to socket signals; each runs inside a SocketSlotScope.
    void onConnected();
    void onReadyRead();
    void onBytesWritten();
    void onSocketError();
    void onEncrypted();
    void onSslErrors(const QList<QSslError> &errors);

    void onRaceConnected();
    void onRaceFailed(const SocketError &error);
    void onConnectTimeout();
    void onReplyTimeout();
    void dispatchData();
    void sendWritten();
    qsizetype sendDirectly(const QByteArray &bytes);
    QByteArray &reusableReadBuffer();
    void deliverDeferred();
    void raiseError(const SocketError &error);
    void raiseSecured();
    void afterHandler();
    static SocketError plainBytesBeforeTls();
    void connectTo(const QString &host, quint16 port, bool secure);
    bool openSocket(const QString &host, bool secure);
    void adoptWinner(std::unique_ptr<QTcpSocket> winner);
    void socketConnected();
    void dropRace();
    std::unique_ptr<QTcpSocket> makeSocket(bool secure);
    QSslSocket *secureSocket() const;
    QSslConfiguration secureConfiguration() const;
    void startConnectWait();
    SocketError describeFailure() const;
    void deferError(const SocketError &error);
    void dropFailedSocket();
    void scheduleDeferredDelivery();
    qint64 unacknowledgedBytes() const;
    void stopWaits();
    bool hasFailed() const;

    std::unique_ptr<QTcpSocket> takeSocket();

    quint16 m_localPort = 0;
    QTimer m_connectTimer;
    ReplyWait m_replyWait;
    int m_socketSlotDepth = 0; // slots for socket signals now on the stack
    bool m_inHandler = false;
    bool m_inConnect = false;
    bool m_deliveryScheduled = false;
    bool m_handshaking = false; // connected, the TLS handshake under way
    bool m_startTls = false; // the handshake began on an open plain connection
    bool m_securedPending = false; // Secured held back behind a running handler
    bool m_secure = false; // the connection being opened is secured from the first byte
    bool m_sentDirectly = false; // bytes went to the system within the running handler
    bool m_acknowledgeAfterHandler = false; // what the handler reads is not acknowledged yet
    bool m_readingHeld = false; // holdReading(): no DataArrival until released
    QString m_host; // as given, for the words of a refused certificate
    quint16 m_port = 0; // as given, for the words of a failure
    std::optional<QString> m_certificateRefusal; // why the handshake's certificate failed
    // With the test's authorities, made once: it lists the system's store, read from disk.
    std::optional<QSslConfiguration> m_extraCaConfiguration;
    std::optional<SocketError> m_deferredError;
    // Received pieces are read into these and handed out shared (GetData).
    std::array<QByteArray, 2> m_readBuffers;
    std::size_t m_nextReadBuffer = 0;
    // Declared last, so they are deleted before the timers and flags their slots use. Each
    // socket is a child of this object as well (same thread, found under its connection);
    // deleting it through its owner here takes it out of the children first.
    std::unique_ptr<QTcpSocket> m_socket;
    // The addresses of a host name being raced; the socket comes from its winner.
    std::unique_ptr<AddressRace> m_race;
    RetiredSockets m_retired;
};

} // namespace tandemlark
