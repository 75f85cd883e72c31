// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "net/Connection.h"

#include <QByteArrayList>
#include <QList>
#include <QStringList>

#include <functional>

namespace tandemlark::test {

// Every number a connection may report, for tables that try each.
inline QList<qint16> everySocketErrorNumber()
{
    namespace N = SocketErrorNumber;
    return { N::Unknown, N::NetworkUnreachable, N::ConnectionReset, N::NotConnected, N::TimedOut,
        N::ConnectionRefused, N::HostUnreachable, N::ClosedByServer, N::HostNotFound,
        N::TlsHandshakeFailed, N::CertificateRefused, N::ServerNotTls, N::TlsTooOld };
}

// A scripted connection: the test plays the server with serverSends(), and reads what the
// session put on the wire from sent(). Delivery never nests, like the real connection's.
class FakeConnection final : public Connection {
    Q_OBJECT
public:
    using Connection::Connection;

    void Close() override
    {
        ++closeCount;
        open = false;
        waitingMs = -1;
    }
    void Abort() override
    {
        ++abortCount;
        open = false;
        waitingMs = -1;
    }
    void setLocalPort(quint16 port) override { localPort = port; }
    void Connect(const QString &host, quint16 port) override
    {
        connects.push_back(host + u':' + QString::number(port));
        open = true;
        secure = false;
        m_received.clear();
    }
    // Recorded as "tls://host:port" in connects; the handshake is done at once, the test
    // raises Secured with tlsDone() when it matters.
    void ConnectSecure(const QString &host, quint16 port) override
    {
        connects.push_back(QStringLiteral("tls://") + host + u':' + QString::number(port));
        open = true;
        secure = true;
        m_received.clear();
    }
    // Refuses as the real connection does: when not open, or with bytes not yet fetched.
    std::optional<SocketError> StartTls() override
    {
        ++startTlsCount;
        wire += startTlsMark;
        if (!open || secure)
            return SocketError { SocketErrorNumber::NotConnected, QStringLiteral("not open") };
        if (!m_received.isEmpty()) {
            Abort();
            return SocketError { SocketErrorNumber::TlsHandshakeFailed,
                QStringLiteral("bytes before TLS") };
        }
        secure = true;
        return std::nullopt;
    }
    std::optional<SocketError> SendData(const QByteArray &bytes) override
    {
        if (!open || failSends)
            return SocketError { SocketErrorNumber::NotConnected, QStringLiteral("not open") };
        wire += bytes;
        sends.push_back(bytes);
        if (holdWrites)
            queued += bytes.size();
        return std::nullopt;
    }
    qint64 bytesToWrite() const override { return queued; }
    QByteArray GetData() override
    {
        if (readingHeld)
            takenWhileHeld += m_received.size();
        return std::exchange(m_received, {});
    }
    // As the real connection: while held, what the server sends waits here; released, it is
    // delivered (after the event under way, if any).
    void holdReading(bool held) override
    {
        readingHeld = held;
        ++holdChanges;
        if (!held && m_delivering)
            m_releasedInEvent = true;
        if (!held && !m_received.isEmpty())
            deliver();
    }
    QString LocalIP() const override { return QStringLiteral("127.0.0.1"); }
    void awaitReply(int timeoutMs) override { waitingMs = timeoutMs; }
    void stopAwaitingReply() override { waitingMs = -1; }

    // The server sends bytes; they arrive as one event.
    void serverSends(const QByteArray &bytes)
    {
        m_received += bytes;
        if (!readingHeld)
            deliver();
    }
    // The same bytes, one event per piece of the given size.
    void serverSendsInPieces(const QByteArray &bytes, qsizetype pieceSize)
    {
        for (qsizetype at = 0; at < bytes.size(); at += pieceSize)
            serverSends(bytes.mid(at, pieceSize));
    }
    // With holdWrites, what is sent stays queued until the test lets it go: up to this many
    // bytes leave, and BytesWritten says so.
    void drain(qint64 bytes)
    {
        queued -= qMin(bytes, queued);
        emit BytesWritten();
    }
    void raiseError(qint16 number, const QString &description) { emit Error(number, description); }
    void tlsDone() { emit Secured(); }

    // Put into wire where StartTls was called, so a test sees what went before and after.
    static inline const QByteArray startTlsMark = "<<STARTTLS>>";

    QByteArray wire; // everything sent, in order
    QByteArrayList sends; // one entry per SendData
    QStringList connects; // "host:port" per Connect
    int closeCount = 0;
    int abortCount = 0;
    bool open = false;
    bool failSends = false;
    bool secure = false; // ConnectSecure, or StartTls that succeeded
    int startTlsCount = 0;
    bool holdWrites = false; // sent bytes stay queued until drain(); else they leave at once
    qint64 queued = 0;
    int waitingMs = -1; // the reply wait in force, -1 when none
    quint16 localPort = 1;
    bool readingHeld = false;
    int holdChanges = 0;
    qint64 takenWhileHeld = 0; // fetched by the session while it held reading: never wanted
    // Called after each DataArrival: a test whose session writes on a worker waits for it
    // there, so that every event is handled whole before serverSends() returns.
    std::function<void()> afterDelivery;
    qsizetype receivedWaiting() const { return m_received.size(); }

private:
    // One event for what waits, and another for what came during it, unless reading is held.
    void deliver()
    {
        if (m_delivering)
            return; // the event under way delivers it once it has returned
        m_delivering = true;
        bool more = false;
        do {
            const qsizetype waiting = m_received.size();
            m_releasedInEvent = false;
            emit DataArrival(qint32(waiting));
            if (afterDelivery)
                afterDelivery();
            // What came meanwhile, or what a session held and has released: a session that
            // leaves bytes waiting is not asked twice for them otherwise.
            more = !readingHeld && open && !m_received.isEmpty()
                && (m_received.size() != waiting || m_releasedInEvent);
        } while (more);
        m_delivering = false;
    }

    QByteArray m_received;
    bool m_delivering = false;
    bool m_releasedInEvent = false; // holdReading(false) while an event was delivered
};

} // namespace tandemlark::test
