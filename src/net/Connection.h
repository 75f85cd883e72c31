// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace tandemlark {

// Error numbers that a connection reports, stable across releases. They follow the numbers
// of the Windows socket API, which users of mail programs often know from elsewhere.
namespace SocketErrorNumber {
constexpr qint16 Unknown = 10004; // any failure not listed below
constexpr qint16 NetworkUnreachable = 10051;
constexpr qint16 ConnectionReset = 10054; // the server reset the connection
constexpr qint16 NotConnected = 10057; // sending on a connection that is not open
constexpr qint16 TimedOut = 10060; // no connection, or no reply, in time
constexpr qint16 ConnectionRefused = 10061;
constexpr qint16 HostUnreachable = 10065;
constexpr qint16 ClosedByServer = 10101; // the server closed the connection
constexpr qint16 HostNotFound = 11001; // includes an empty or blank host name
// The secure connection's own failures, outside the ranges of the Windows socket numbers
// (10004-10112, 11001-11031), so that neither can be mistaken for one of those.
constexpr qint16 TlsHandshakeFailed = 10201; // no secure connection: no common protocol, ...
constexpr qint16 CertificateRefused = 10202; // the server's certificate did not verify
// The usual mistakes, told apart so that the box can name what would fit.
constexpr qint16 ServerNotTls = 10203; // TLS from the first byte met a server in plain text
constexpr qint16 TlsTooOld = 10204; // the server offers only TLS older than 1.2
} // namespace SocketErrorNumber

struct SocketError {
    qint16 number = SocketErrorNumber::Unknown;
    QString description;
};

// An event-driven TCP client, as the protocol sessions see it. Everything happens through
// events on the caller's thread: a failure to connect or a broken connection arrives as
// Error, never as an exception or a blocking call. An Error ends the connection: it is closed
// before the event is raised (a box about it may stay open for long), and it raises nothing
// more, so what its socket reports after the first failure never reaches the session.
// DataArrival is never raised while a handler of the same connection is still running (a
// modal box runs a nested event loop); what arrives meanwhile is reported once that handler
// has returned.
//
// Lifetime: any handler may call Close, Abort or Connect, and may then run a nested event
// loop. The connection it drops stops raising events at once, but nothing is deleted while
// the event loop may still be delivering one of its notifications, however deep the nesting:
// what a connection drops is released only after every handler of the connection has
// returned, and a lingering Close only once it has finished or given up.
class Connection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Ends the current connection, if any; bytes already sent are still delivered (for up to
    // 30 seconds), then the connection closes, a secure one with TLS close_notify.
    virtual void Close() = 0;
    // Drops the current connection, if any, at once: what is still queued, in this program
    // or in the system, is discarded and the server sees a reset, so an unfinished command or
    // a message whose end of data has not reached the server never completes.
    virtual void Abort() = 0;
    // 0 asks for any free local port; the only value the program uses.
    virtual void setLocalPort(quint16 port) = 0;
    // Drops the current connection as Abort does, then opens a new one. Every failure to
    // connect, also one the system reports at once (a multicast address, no route, a
    // link-local address without scope), arrives as one Error after this call has returned;
    // a connection that has failed starts no wait and raises nothing more.
    virtual void Connect(const QString &host, quint16 port) = 0;
    // As Connect, but secured with TLS from the first byte (RFC 8314, section 3.3): the
    // server's certificate must verify for the host as given, or the connection fails with
    // CertificateRefused (the description says why, with the certificate's fingerprint),
    // ServerNotTls (the server answered in plain text), TlsTooOld or TlsHandshakeFailed, and
    // nothing sent meanwhile reaches the server. No byte arrives before the handshake is done;
    // Secured is raised once it is.
    virtual void ConnectSecure(const QString &host, quint16 port) = 0;
    // Begins TLS on the open plain connection (after a server's STARTTLS reply, RFC 3207),
    // checked as ConnectSecure checks it; Secured is raised once the handshake is done, and
    // nothing may be sent before. Fails with NotConnected on a connection that is not open or
    // already secure; fails with TlsHandshakeFailed, and drops the connection, when the server
    // has sent anything not yet fetched: bytes that came in plain text must never pass for
    // bytes of the secure connection. Bytes that arrive later are read as part of the
    // handshake, which then fails.
    [[nodiscard]] virtual std::optional<SocketError> StartTls() = 0;
    [[nodiscard]] virtual std::optional<SocketError> SendData(const QByteArray &bytes) = 0;
    // Bytes sent that this program still holds, not yet handed to the system: on a secure
    // connection the text not yet encrypted and the encrypted bytes waiting to go out. A
    // sender of a large message keeps this small and sends more on BytesWritten, so that the
    // message never has to be held whole.
    virtual qint64 bytesToWrite() const = 0;
    // Everything received and not yet fetched.
    virtual QByteArray GetData() = 0;
    // While held, DataArrival is not raised: what arrives waits in the connection's bounded
    // buffer and then in the system's, whose full window holds the server back. Released, what
    // waited is reported in an event of its own. A new connection starts released.
    virtual void holdReading(bool held) = 0;
    virtual QString LocalIP() const = 0;

    // While waiting for a reply: if the connection stays idle for the given time, Error
    // reports TimedOut and the connection closes. It is not idle while bytes arrive (any byte
    // restarts the wait), while bytes sent are still going out to the server (so the wait
    // after a message's data counts from the moment its last byte has left this program and
    // the system's queue, plain or secure), or while received bytes are held back behind a
    // handler that is still running. On a connection that has failed or is not open,
    // awaitReply does nothing.
    virtual void awaitReply(int timeoutMs) = 0;
    virtual void stopAwaitingReply() = 0;

signals:
    void DataArrival(qint32 bytesWaiting);
    // The TLS handshake is done and the server's certificate verified; raised before any
    // byte of the secure connection arrives, and like DataArrival never while a handler of
    // the connection is still running.
    void Secured();
    // Some of the bytes sent have been handed to the system (on a secure connection: some
    // encrypted bytes): room for more. Unlike DataArrival it may be raised in any turn of the
    // event loop, a nested one included.
    void BytesWritten();
    void Error(qint16 number, const QString &description);
};

} // namespace tandemlark
