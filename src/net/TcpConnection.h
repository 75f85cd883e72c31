#pragma once

#include "Connection.h"

#include <QPointer>
#include <QTimer>

class QTcpSocket;

namespace tandemlark {

// The connection on a real socket. Each Connect uses a fresh QTcpSocket, so nothing of a
// dropped connection can reach the next one.
class TcpConnection final : public Connection {
    Q_OBJECT
public:
    // Connecting longer than this is a failure (TimedOut).
    static constexpr int defaultConnectTimeoutMs = 30'000;

    explicit TcpConnection(
        QObject *parent = nullptr, int connectTimeoutMs = defaultConnectTimeoutMs);
    ~TcpConnection() override;

    void Close() override;
    void Abort() override;
    void setLocalPort(quint16 port) override { m_localPort = port; }
    void Connect(const QString &host, quint16 port) override;
    std::optional<SocketError> SendData(const QByteArray &bytes) override;
    QByteArray GetData() override;
    QString LocalIP() const override;
    void awaitReply(int timeoutMs) override;
    void stopAwaitingReply() override;

private:
    void onReadyRead();
    void onSocketError();
    void onConnectTimeout();
    void onReplyTimeout();
    void dispatchData();
    void deliverDeferred();
    void raiseError(const SocketError &error);
    void scheduleDeferredDelivery();

    QPointer<QTcpSocket> m_socket;
    quint16 m_localPort = 0;
    QTimer m_connectTimer;
    QTimer m_replyTimer;
    bool m_inHandler = false;
    bool m_deliveryScheduled = false;
    std::optional<SocketError> m_deferredError;
};

} // namespace tandemlark
