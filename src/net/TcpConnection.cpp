#include "TcpConnection.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <limits>

namespace tandemlark {

namespace {

// Lingering closes are given this long to deliver what was already sent.
constexpr int closeLingerMs = 30'000;

// Bounds what the socket reads ahead of the program, and so what one DataArrival carries: the
// rest waits in the kernel, whose full window slows a fast server down, rather than piling up
// megabytes in memory while a large message goes to disk.
constexpr qint64 readBufferBytes = 512 * 1024;

SocketError describe(QAbstractSocket::SocketError error, const QString &qtText)
{
    using QAS = QAbstractSocket;
    namespace N = SocketErrorNumber;
    switch (error) {
    case QAS::ConnectionRefusedError:
        return { N::ConnectionRefused,
            QStringLiteral("Connection refused: no server is listening there.") };
    case QAS::RemoteHostClosedError:
        return { N::ClosedByServer, QStringLiteral("The server closed the connection.") };
    case QAS::HostNotFoundError:
        return { N::HostNotFound, QStringLiteral("Host not found: the server name is unknown.") };
    case QAS::SocketTimeoutError:
        return { N::TimedOut, QStringLiteral("The connection timed out.") };
    case QAS::NetworkError:
        if (qtText.contains(QLatin1String("reset"), Qt::CaseInsensitive))
            return { N::ConnectionReset, QStringLiteral("The server reset the connection.") };
        if (qtText.contains(QLatin1String("unreachable"), Qt::CaseInsensitive))
            return { N::NetworkUnreachable, QStringLiteral("The network is unreachable.") };
        return { N::Unknown, qtText };
    default:
        if (qtText.contains(QLatin1String("unreachable"), Qt::CaseInsensitive))
            return { N::HostUnreachable, QStringLiteral("The server cannot be reached.") };
        return { N::Unknown, qtText };
    }
}

} // namespace

TcpConnection::TcpConnection(QObject *parent, int connectTimeoutMs)
    : Connection(parent)
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(connectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, &TcpConnection::onConnectTimeout);
    m_replyTimer.setSingleShot(true);
    connect(&m_replyTimer, &QTimer::timeout, this, &TcpConnection::onReplyTimeout);
}

TcpConnection::~TcpConnection()
{
    if (m_socket)
        m_socket->abort();
}

void TcpConnection::Close()
{
    m_connectTimer.stop();
    m_replyTimer.stop();
    m_deferredError.reset();
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    if (!socket)
        return;
    socket->disconnect(this);
    // The last command may have been sent within this very event (QUIT, then the reply that
    // waited for it); handed to the kernel now, it reaches the server even if the program
    // ends before its event loop turns again.
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->flush();
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0) {
        // Let the last command (QUIT) reach the server before the socket goes.
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(closeLingerMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->disconnectFromHost();
        return;
    }
    socket->abort();
    socket->deleteLater();
}

void TcpConnection::Abort()
{
    m_connectTimer.stop();
    m_replyTimer.stop();
    m_deferredError.reset();
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    if (!socket)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void TcpConnection::Connect(const QString &host, quint16 port)
{
    Abort(); // nothing of the previous connection may still reach the server
    auto *socket = new QTcpSocket(this); // owned by this connection
    socket->setReadBufferSize(readBufferBytes);
    m_socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, &TcpConnection::onReadyRead);
    connect(socket, &QTcpSocket::errorOccurred, this, &TcpConnection::onSocketError);
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        m_connectTimer.stop();
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    });
    if (host.trimmed().isEmpty()) {
        // Reported like any other failure to connect: as an event, after the click.
        QMetaObject::invokeMethod(
            this,
            [this, socket] {
                if (m_socket == socket)
                    raiseError({ SocketErrorNumber::HostNotFound,
                        QStringLiteral("No server name was given.") });
            },
            Qt::QueuedConnection);
        return;
    }
    socket->connectToHost(host, port);
    m_connectTimer.start();
}

std::optional<SocketError> TcpConnection::SendData(const QByteArray &bytes)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return SocketError { SocketErrorNumber::NotConnected,
            QStringLiteral("The connection to the server is not open.") };
    if (m_socket->write(bytes) != bytes.size())
        return describe(m_socket->error(), m_socket->errorString());
    return std::nullopt;
}

QByteArray TcpConnection::GetData()
{
    return m_socket ? m_socket->readAll() : QByteArray();
}

QString TcpConnection::LocalIP() const
{
    if (!m_socket)
        return QStringLiteral("0.0.0.0");
    const QHostAddress address = m_socket->localAddress();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

void TcpConnection::awaitReply(int timeoutMs)
{
    m_replyTimer.start(timeoutMs);
}

void TcpConnection::stopAwaitingReply()
{
    m_replyTimer.stop();
}

void TcpConnection::onReadyRead()
{
    if (m_replyTimer.isActive())
        m_replyTimer.start(); // any byte restarts the wait
    if (m_inHandler)
        return; // reported when the running handler returns
    dispatchData();
}

void TcpConnection::dispatchData()
{
    const qint64 waiting = m_socket ? m_socket->bytesAvailable() : 0;
    m_inHandler = true;
    emit DataArrival(qint32(qMin<qint64>(waiting, std::numeric_limits<qint32>::max())));
    m_inHandler = false;
    if ((m_socket && m_socket->bytesAvailable() > 0) || m_deferredError)
        scheduleDeferredDelivery();
}

void TcpConnection::onSocketError()
{
    if (!m_socket)
        return;
    m_connectTimer.stop();
    m_replyTimer.stop();
    const SocketError error = describe(m_socket->error(), m_socket->errorString());
    if (m_inHandler || m_socket->bytesAvailable() > 0) {
        // Received bytes are reported before the failure that followed them.
        if (!m_deferredError)
            m_deferredError = error;
        if (!m_inHandler)
            scheduleDeferredDelivery();
        return;
    }
    raiseError(error);
}

void TcpConnection::onConnectTimeout()
{
    if (m_socket)
        m_socket->abort();
    raiseError({ SocketErrorNumber::TimedOut,
        QStringLiteral("The server did not accept the connection within %1 seconds.")
            .arg(m_connectTimer.interval() / 1000) });
}

void TcpConnection::onReplyTimeout()
{
    if (m_socket)
        m_socket->abort();
    raiseError({ SocketErrorNumber::TimedOut,
        QStringLiteral("The server sent no reply for %1 seconds; the connection timed out.")
            .arg(m_replyTimer.interval() / 1000) });
}

void TcpConnection::raiseError(const SocketError &error)
{
    if (m_inHandler) {
        if (!m_deferredError)
            m_deferredError = error;
        return;
    }
    m_inHandler = true;
    emit Error(error.number, error.description);
    m_inHandler = false;
    if ((m_socket && m_socket->bytesAvailable() > 0) || m_deferredError)
        scheduleDeferredDelivery();
}

void TcpConnection::scheduleDeferredDelivery()
{
    if (m_deliveryScheduled)
        return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(this, &TcpConnection::deliverDeferred, Qt::QueuedConnection);
}

void TcpConnection::deliverDeferred()
{
    m_deliveryScheduled = false;
    if (m_inHandler)
        return; // the running handler schedules delivery when it returns
    if (m_socket && m_socket->bytesAvailable() > 0) {
        dispatchData();
        return;
    }
    if (m_deferredError) {
        const SocketError error = *m_deferredError;
        m_deferredError.reset();
        raiseError(error);
    }
}

} // namespace tandemlark
