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
} // namespace SocketErrorNumber

struct SocketError {
    qint16 number = SocketErrorNumber::Unknown;
    QString description;
};

// An event-driven TCP client, as the protocol sessions see it. Everything happens through
// events on the caller's thread: a failure to connect or a broken connection arrives as
// Error, never as an exception or a blocking call. DataArrival is never raised while a
// handler of the same connection is still running (a modal box runs a nested event loop);
// what arrives meanwhile is reported once that handler has returned.
class Connection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Ends the current connection, if any; bytes already sent are still delivered.
    virtual void Close() = 0;
    // Drops the current connection, if any, at once: what is still queued is discarded and
    // the server sees a reset, so an unfinished command or message never completes.
    virtual void Abort() = 0;
    // 0 asks for any free local port; the only value the program uses.
    virtual void setLocalPort(quint16 port) = 0;
    virtual void Connect(const QString &host, quint16 port) = 0;
    [[nodiscard]] virtual std::optional<SocketError> SendData(const QByteArray &bytes) = 0;
    // Everything received and not yet fetched.
    virtual QByteArray GetData() = 0;
    virtual QString LocalIP() const = 0;

    // While waiting for a reply: if no byte arrives within the given time, Error reports
    // TimedOut and the connection closes. Arrival of any byte restarts the wait.
    virtual void awaitReply(int timeoutMs) = 0;
    virtual void stopAwaitingReply() = 0;

signals:
    void DataArrival(qint32 bytesWaiting);
    void Error(qint16 number, const QString &description);
};

} // namespace tandemlark
