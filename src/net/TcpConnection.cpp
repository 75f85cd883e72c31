// SPDX-License-Identifier: GPL-3.0-or-later
// The connection on a real socket, for plain and secure sessions alike: opening and closing,
// reading in bounded pieces, writing with the send queue counted, the waits, and failures
// reported once and in order, never while a handler of the same connection runs. The TLS
// parts are in TcpConnectionSecure.cpp, the lifetime of dropped sockets in RetiredSockets,
// the reply wait in ReplyWait and the words for failures in SocketFailure.
#include "TcpConnection.h"

#include "CertificateCheck.h"
#include "SocketFailure.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslSocket>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tandemlark {

namespace {

// Bounds what the socket reads ahead of the program, and so what one DataArrival carries: the
// rest waits in the kernel, whose full window slows a fast server down, rather than piling up
// megabytes in memory while a large message goes to disk.
constexpr qint64 readBufferBytes = 512 * 1024;

// Closing the socket after this sends a reset and throws away what the system still holds
// for sending, instead of delivering it and then ending the stream (RFC 9293, section 3.6):
// a command or a message's end of data that had not gone out never reaches the server.
void discardUnsentOnClose(const QTcpSocket &socket)
{
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0)
        return;
    const ::linger resetOnClose { 1, 0 };
    ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
}

// Acknowledges what arrives at once instead of up to 40 ms later. A server that writes a reply
// in several small pieces with Nagle's algorithm on sends the next piece only once the last
// is acknowledged, and a delayed ACK would hold every such reply up. Linux leaves this mode on
// its own, so it is asked for again after every read that is not answered at once: bytes sent
// carry the ACK themselves, and an ACK of its own before them would be one more segment.
void acknowledgeAtOnce(const QTcpSocket &socket)
{
    const qintptr descriptor = socket.socketDescriptor();
    if (descriptor < 0)
        return;
    const int on = 1;
    ::setsockopt(int(descriptor), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// What the socket still holds for sending, not yet handed to the system: for a secure socket
// the text not yet encrypted and what is encrypted and waits for the system to take it.
qint64 heldForSending(const QTcpSocket &socket)
{
    const auto *const secure = qobject_cast<const QSslSocket *>(&socket);
    return socket.bytesToWrite() + (secure ? secure->encryptedBytesToWrite() : 0);
}

} // namespace

TcpConnection::TcpConnection(QObject *parent, int connectTimeoutMs)
    : Connection(parent)
    , m_replyWait([this] { return unacknowledgedBytes(); }, [this] { onReplyTimeout(); })
    , m_retired([this] { return m_socketSlotDepth == 0; })
{
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(connectTimeoutMs);
    connect(&m_connectTimer, &QTimer::timeout, this, &TcpConnection::onConnectTimeout);
}

TcpConnection::~TcpConnection()
{
    if (m_race)
        m_race->disconnect(this);
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

void TcpConnection::Close()
{
    stopWaits();
    m_deferredError.reset();
    std::unique_ptr<QTcpSocket> socket = takeSocket();
    if (!socket)
        return;
    // The last command may have been sent within this very event (QUIT, then the reply that
    // waited for it); handed to the kernel now, it reaches the server even if the program
    // ends before its event loop turns again.
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->flush();
    const auto *const secure = qobject_cast<const QSslSocket *>(socket.get());
    if (socket->state() == QAbstractSocket::ConnectedState && secure && secure->isEncrypted()) {
        // The secure connection ends in order: close_notify after what is still queued, then
        // the connection closes (RFC 8446, section 6.1). A server that sees the connection
        // drop without it may take the session for broken off.
        socket->disconnectFromHost();
        m_retired.retire(std::move(socket), true);
        return;
    }
    if (socket->state() == QAbstractSocket::ConnectedState && heldForSending(*socket) > 0) {
        // Let the last command (QUIT) reach the server before the socket goes.
        socket->disconnectFromHost();
        m_retired.retire(std::move(socket), true);
        return;
    }
    socket->abort();
    m_retired.retire(std::move(socket), false);
}

void TcpConnection::Abort()
{
    stopWaits();
    m_deferredError.reset();
    std::unique_ptr<QTcpSocket> socket = takeSocket();
    if (!socket)
        return;
    discardUnsentOnClose(*socket);
    socket->abort();
    m_retired.retire(std::move(socket), false);
}

void TcpConnection::Connect(const QString &host, quint16 port)
{
    connectTo(host, port, false);
}

// An address typed as such is connected to alone, by the socket itself, as always; a host
// name's addresses are raced, and the winner's connection goes to a fresh socket of the kind
// asked for. The connect timeout covers the lookup and the whole race.
void TcpConnection::connectTo(const QString &host, quint16 port, bool secure)
{
    m_port = port;
    m_secure = secure;
    if (!openSocket(host, secure))
        return;
    if (QHostAddress().setAddress(host)) {
        m_inConnect = true;
        if (secure) {
            QSslSocket *const socket = secureSocket();
            socket->setSslConfiguration(secureConfiguration());
            // The certificate must name the host as given (RFC 9525, checked in onSslErrors
            // and onEncrypted); what is sent before the handshake is done waits in the socket
            // and never goes out if it fails.
            socket->connectToHostEncrypted(host, port);
        } else {
            m_socket->connectToHost(host, port);
        }
        m_inConnect = false;
        startConnectWait();
        return;
    }
    m_socket.reset(); // made again for the winner's connection
    m_race = std::make_unique<AddressRace>(this);
    connect(m_race.get(), &AddressRace::connected, this, &TcpConnection::onRaceConnected);
    connect(m_race.get(), &AddressRace::failed, this, &TcpConnection::onRaceFailed);
    m_race->start(host, port);
    m_connectTimer.start();
}

void TcpConnection::onRaceConnected()
{
    const SocketSlotScope scope(*this);
    std::unique_ptr<QTcpSocket> winner = m_race->takeWinner();
    dropRace();
    adoptWinner(std::move(winner));
}

// The winner's connection moves to a socket of this connection's own, on a second descriptor
// of the same system socket (as StartTls moves a plain one); nothing has been read from it.
void TcpConnection::adoptWinner(std::unique_ptr<QTcpSocket> winner)
{
    const int descriptor
        = winner ? ::fcntl(int(winner->socketDescriptor()), F_DUPFD_CLOEXEC, 0) : -1;
    m_socket = makeSocket(m_secure);
    const bool adopted = descriptor >= 0 && m_socket->setSocketDescriptor(descriptor);
    if (winner) {
        winner->abort(); // closes its own descriptor only
        m_retired.retire(std::move(winner), false);
    }
    if (!adopted) {
        if (descriptor >= 0)
            ::close(descriptor);
        raiseError({ SocketErrorNumber::Unknown,
            QStringLiteral("The connection could not be taken over: %1")
                .arg(m_socket->errorString()) });
        return;
    }
    socketConnected();
    if (QSslSocket *const socket = secureSocket()) {
        socket->setSslConfiguration(secureConfiguration());
        socket->setPeerVerifyName(m_host); // the certificate must name the host as typed
        m_handshaking = true;
        socket->startClientEncryption();
    }
}

void TcpConnection::onRaceFailed(const SocketError &error)
{
    const SocketSlotScope scope(*this);
    dropRace();
    raiseError(error);
}

// Deleted from the event loop: this may run inside one of its signals.
void TcpConnection::dropRace()
{
    if (!m_race)
        return;
    m_race->disconnect(this);
    m_race->cancel();
    m_race.release()->deleteLater();
}

// A fresh socket for a new connection, after the previous one is dropped; false when the
// host is blank, which is reported like any other failure to connect: as an event, after
// the click.
bool TcpConnection::openSocket(const QString &host, bool secure)
{
    Abort(); // nothing of the previous connection may still reach the server
    m_host = host;
    m_socket = makeSocket(secure);
    if (host.trimmed().isEmpty()) {
        m_deferredError = SocketError { SocketErrorNumber::HostNotFound,
            QStringLiteral("No server name was given.") };
        scheduleDeferredDelivery();
        return false;
    }
    return true;
}

// A plain session keeps the QTcpSocket of old; a secure one gets a QSslSocket.
std::unique_ptr<QTcpSocket> TcpConnection::makeSocket(bool secure)
{
    std::unique_ptr<QTcpSocket> socket;
    if (secure) {
        auto sslSocket = std::make_unique<QSslSocket>(this);
        connect(sslSocket.get(), &QSslSocket::encrypted, this, &TcpConnection::onEncrypted);
        connect(sslSocket.get(), &QSslSocket::sslErrors, this, &TcpConnection::onSslErrors);
        // Its bytesWritten tells only that OpenSSL took the text; room for more comes once
        // the encrypted bytes have gone to the system.
        connect(sslSocket.get(), &QSslSocket::encryptedBytesWritten, this,
            &TcpConnection::onBytesWritten);
        socket = std::move(sslSocket);
    } else {
        socket = std::make_unique<QTcpSocket>(this);
        connect(socket.get(), &QTcpSocket::bytesWritten, this, &TcpConnection::onBytesWritten);
    }
    // Straight to the server, always: no proxy of the environment, the desktop or libproxy
    // (which Qt asks on every connect otherwise) ever sees a password or a message.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(readBufferBytes);
    connect(socket.get(), &QTcpSocket::connected, this, &TcpConnection::onConnected);
    connect(socket.get(), &QTcpSocket::readyRead, this, &TcpConnection::onReadyRead);
    connect(socket.get(), &QTcpSocket::errorOccurred, this, &TcpConnection::onSocketError);
    return socket;
}

// The system may refuse the address at once (a multicast address, no route, a link-local
// address without scope); that failure too is reported after Connect, and such a
// connection has nothing to wait for.
void TcpConnection::startConnectWait()
{
    if (m_deferredError) {
        scheduleDeferredDelivery();
        return;
    }
    m_connectTimer.start();
}

// What was held back while a handler ran follows it, each in its own event.
void TcpConnection::afterHandler()
{
    if (m_securedPending || (m_socket && m_socket->bytesAvailable() > 0 && !m_readingHeld)
        || m_deferredError)
        scheduleDeferredDelivery();
}

// The socket reads no more than its bounded buffer while nobody fetches what it holds. A
// failure that comes meanwhile waits behind the bytes that came before it, which are reported
// once reading is released.
void TcpConnection::holdReading(bool held)
{
    if (m_readingHeld == held)
        return;
    m_readingHeld = held;
    if (!held)
        afterHandler();
}

// What the system takes at once goes to it within the call; only the rest waits in the socket
// for the event loop. Qt's buffered socket would hold even a command of a few bytes until the
// handler returns, and add the socket to the event loop's watch and take it off again (two
// wake-ups of the loop) for each one.
std::optional<SocketError> TcpConnection::SendData(const QByteArray &bytes)
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return SocketError { SocketErrorNumber::NotConnected,
            QStringLiteral("The connection to the server is not open.") };
    const qsizetype sent = sendDirectly(bytes);
    if (sent > 0 && m_replyWait.isActive())
        m_replyWait.restart(); // bytes going out mean the connection is not idle
    if (sent == bytes.size())
        return std::nullopt;
    const qint64 rest = bytes.size() - sent;
    if (m_socket->write(bytes.constData() + sent, rest) != rest)
        return describeSocketError(m_socket->error(), m_socket->errorString());
    return std::nullopt;
}

// Hands the system as much of bytes as it takes without waiting, on a plain socket that holds
// nothing unsent (what it holds must go first); the number of bytes taken. A secure socket's
// bytes are encrypted by Qt first, and go its way. A failure is left to the socket, which meets
// it on its own write and reports it as an event, after the call, as any other.
qsizetype TcpConnection::sendDirectly(const QByteArray &bytes)
{
    const qintptr descriptor = m_socket->socketDescriptor();
    if (bytes.isEmpty() || descriptor < 0 || secureSocket() || m_socket->bytesToWrite() > 0)
        return 0;
    for (;;) {
        const ssize_t sent = ::send(
            int(descriptor), bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0)
            m_sentDirectly = true;
        if (sent >= 0)
            return qsizetype(sent);
        if (errno != EINTR)
            return 0;
    }
}

qint64 TcpConnection::bytesToWrite() const
{
    return m_socket ? heldForSending(*m_socket) : 0;
}

// Read into a buffer of the last pieces whose bytes nobody holds any more: a new one of half a
// megabyte for every piece would cost the system a page fault for every 4 KiB received.
QByteArray TcpConnection::GetData()
{
    if (!m_socket)
        return {};
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0)
        return {};
    QByteArray &buffer = reusableReadBuffer();
    buffer.resize(qsizetype(available));
    const qint64 got = m_socket->read(buffer.data(), available);
    buffer.resize(qsizetype(qMax<qint64>(got, 0)));
    return buffer;
}

// The piece handed out last is usually still shared (the status box shows it until the next
// one), so two buffers take turns.
QByteArray &TcpConnection::reusableReadBuffer()
{
    for (QByteArray &buffer : m_readBuffers) {
        if (buffer.isDetached())
            return buffer;
    }
    QByteArray &oldest = m_readBuffers[m_nextReadBuffer];
    m_nextReadBuffer = (m_nextReadBuffer + 1) % m_readBuffers.size();
    oldest = QByteArray(); // its bytes stay with whoever holds them; no copy is made
    return oldest;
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
    if (hasFailed())
        return; // no reply can come, and the failure is reported already or on its way
    m_replyWait.start(timeoutMs);
}

// Bytes sent that the server has not acknowledged yet: those this program still holds (over
// TLS megabytes may wait encrypted inside Qt) and those handed to the system. They shrink while
// the server takes in what was sent, also after the last byte has left this program (the
// system holds megabytes for a slow line).
qint64 TcpConnection::unacknowledgedBytes() const
{
    if (!m_socket)
        return 0;
    const qint64 held = heldForSending(*m_socket);
    const qintptr descriptor = m_socket->socketDescriptor();
    int queued = 0;
    if (descriptor < 0 || ::ioctl(int(descriptor), TIOCOUTQ, &queued) != 0)
        return held;
    return held + queued;
}

void TcpConnection::stopAwaitingReply()
{
    m_replyWait.stop();
}

bool TcpConnection::hasFailed() const
{
    if (m_race)
        return m_deferredError.has_value(); // still connecting
    return !m_socket || m_deferredError || m_socket->state() == QAbstractSocket::UnconnectedState;
}

void TcpConnection::stopWaits()
{
    m_connectTimer.stop();
    stopAwaitingReply();
}

void TcpConnection::onConnected()
{
    const SocketSlotScope scope(*this);
    socketConnected();
    const QSslSocket *const socket = secureSocket();
    m_handshaking = socket && socket->mode() != QSslSocket::UnencryptedMode;
}

void TcpConnection::socketConnected()
{
    m_connectTimer.stop();
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    acknowledgeAtOnce(*m_socket);
}

void TcpConnection::onReadyRead()
{
    const SocketSlotScope scope(*this);
    if (m_replyWait.isActive())
        m_replyWait.restart(); // any byte restarts the wait
    if (m_inHandler) {
        acknowledgeAtOnce(*m_socket);
        return; // reported when the running handler returns
    }
    if (m_readingHeld) {
        // Reported once reading is released; the handler that takes it may answer at once.
        if (secureSocket())
            acknowledgeAtOnce(*m_socket);
        else
            m_acknowledgeAfterHandler = true;
        return;
    }
    if (secureSocket()) {
        acknowledgeAtOnce(*m_socket);
        // Qt tells of every record of 4 KiB it decrypts, while it goes on decrypting what
        // has come: taken after it, the text comes in pieces of up to the read buffer's size,
        // not in thousands of little ones with a write to the inbox for each.
        scheduleDeferredDelivery();
        return;
    }
    m_acknowledgeAfterHandler = true; // the handler may answer at once, the ACK with it
    dispatchData();
}

void TcpConnection::onBytesWritten()
{
    const SocketSlotScope scope(*this);
    // Bytes still going out mean the connection is not idle: the wait after a message's data
    // counts from the moment its last byte has been sent (RFC 5321, section 4.5.3.2).
    if (m_replyWait.isActive())
        m_replyWait.restart();
    emit BytesWritten();
}

void TcpConnection::dispatchData()
{
    if (m_securedPending) {
        // The first bytes of the secure connection come after the news that it is secure.
        raiseSecured();
        scheduleDeferredDelivery();
        return;
    }
    const qint64 waiting = m_socket ? m_socket->bytesAvailable() : 0;
    m_sentDirectly = false;
    m_inHandler = true;
    emit DataArrival(qint32(qMin<qint64>(waiting, std::numeric_limits<qint32>::max())));
    m_inHandler = false;
    if (std::exchange(m_acknowledgeAfterHandler, false) && m_socket && !m_sentDirectly)
        acknowledgeAtOnce(*m_socket); // nothing went out that would carry the ACK
    sendWritten();
    afterHandler();
}

// What a handler wrote and the system did not take at once (a secure socket's text, the rest of
// a large message) goes to the system as it returns, in one write, rather than a turn of the
// event loop later (when the socket would be found writable): a session that answers a
// reply with its next command then waits for the server alone.
void TcpConnection::sendWritten()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState
        || heldForSending(*m_socket) == 0)
        return;
    // A failure while writing retires the socket; it must outlive this call.
    const SocketSlotScope scope(*this);
    m_socket->flush();
}

void TcpConnection::onSocketError()
{
    const SocketSlotScope scope(*this);
    stopWaits();
    // The first failure is the one to tell: what the socket reports after it (the server's
    // hang-up after a failed handshake) follows from it.
    if (m_deferredError)
        return;
    const SocketError error = describeFailure();
    if (m_inConnect || m_inHandler || m_socket->bytesAvailable() > 0) {
        // Received bytes are reported before the failure that followed them, and a failure
        // inside Connect after Connect has returned.
        deferError(error);
        if (!m_inConnect && !m_inHandler)
            scheduleDeferredDelivery();
        return;
    }
    raiseError(error);
}

SocketError TcpConnection::describeFailure() const
{
    const QAbstractSocket::SocketError error = m_socket->error();
    if (error == QAbstractSocket::SslHandshakeFailedError && m_certificateRefusal)
        return { SocketErrorNumber::CertificateRefused, *m_certificateRefusal };
    if (isTlsFault(error) || m_handshaking)
        return describeHandshakeFailure(
            error, m_socket->errorString(), serverText(m_host, m_port), m_startTls);
    return describeSocketError(error, m_socket->errorString());
}

void TcpConnection::onConnectTimeout()
{
    if (m_race) {
        const SocketError error = m_race->timedOut(m_connectTimer.interval() / 1000);
        dropRace();
        raiseError(error);
        return;
    }
    if (m_socket)
        m_socket->abort();
    raiseError({ SocketErrorNumber::TimedOut,
        QStringLiteral("The server did not accept the connection within %1 seconds.")
            .arg(m_connectTimer.interval() / 1000) });
}

void TcpConnection::onReplyTimeout()
{
    if (m_inHandler || (m_socket && m_socket->bytesAvailable() > 0)) {
        // The reply may be here already, held back until a handler (an open box) returns;
        // the server is not the one that keeps the session waiting.
        m_replyWait.restart();
        return;
    }
    if (m_socket)
        m_socket->abort();
    raiseError({ SocketErrorNumber::TimedOut,
        QStringLiteral("The server sent no reply for %1 seconds; the connection timed out.")
            .arg(m_replyWait.timeoutMs() / 1000) });
}

void TcpConnection::raiseError(const SocketError &error)
{
    stopWaits(); // a connection that has failed waits for nothing
    if (m_inHandler) {
        deferError(error);
        return;
    }
    // Closed before anyone hears of it: the box that tells of it may stay open for long, and
    // the server should not wait on a connection that will never be used again.
    dropFailedSocket();
    m_inHandler = true;
    emit Error(error.number, error.description);
    m_inHandler = false;
    afterHandler();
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
    if (m_securedPending || (m_socket && m_socket->bytesAvailable() > 0)) {
        if (!m_securedPending && m_readingHeld)
            return; // delivered, the failure behind it too, once reading is released
        dispatchData();
        return;
    }
    if (m_deferredError) {
        const SocketError error = *m_deferredError;
        m_deferredError.reset();
        raiseError(error);
    }
}

// Raised later, after the bytes that came before it; once nothing is left to read, the
// connection ends at once all the same.
void TcpConnection::deferError(const SocketError &error)
{
    if (!m_deferredError)
        m_deferredError = error;
    if (!m_socket || m_socket->bytesAvailable() == 0)
        dropFailedSocket();
}

// The failed connection's socket goes at once, without a word more to the sessions; it is
// deleted once Qt has left its notifications.
void TcpConnection::dropFailedSocket()
{
    std::unique_ptr<QTcpSocket> socket = takeSocket();
    if (!socket)
        return;
    socket->abort();
    m_retired.retire(std::move(socket), false);
}

std::unique_ptr<QTcpSocket> TcpConnection::takeSocket()
{
    dropRace();
    m_handshaking = false;
    m_startTls = false;
    m_securedPending = false;
    m_certificateRefusal.reset();
    std::unique_ptr<QTcpSocket> socket = std::move(m_socket);
    m_readBuffers = {};
    m_readingHeld = false;
    if (socket)
        socket->disconnect(this); // nothing of it reaches the sessions any more
    return socket;
}

} // namespace tandemlark
