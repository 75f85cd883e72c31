// SPDX-License-Identifier: GPL-3.0-or-later
#include "AddressRace.h"

#include "SocketFailure.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>

namespace tandemlark {

namespace {

QString timeoutText(int timeoutSeconds)
{
    return QStringLiteral("The server did not accept the connection within %1 seconds.")
        .arg(timeoutSeconds);
}

} // namespace

AddressRace::AddressRace(QObject *parent)
    : QObject(parent)
{
    m_nextAttemptTimer.setSingleShot(true);
    m_nextAttemptTimer.setInterval(attemptDelayMs);
    connect(&m_nextAttemptTimer, &QTimer::timeout, this, &AddressRace::startNextAttempt);
}

AddressRace::~AddressRace()
{
    cancel();
}

void AddressRace::start(const QString &host, quint16 port)
{
    m_host = host;
    m_port = port;
    // getaddrinfo runs on Qt's lookup thread; the answer comes back as an event.
    m_lookupId = QHostInfo::lookupHost(host, this, &AddressRace::onLookedUp);
}

void AddressRace::onLookedUp(const QHostInfo &info)
{
    m_lookupId = -1;
    if (m_done)
        return;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        m_done = true;
        emit failed(describeSocketError(QAbstractSocket::HostNotFoundError, info.errorString()));
        return;
    }
    startWith(info.addresses(), m_port);
}

void AddressRace::startWith(const QList<QHostAddress> &addresses, quint16 port)
{
    m_port = port;
    m_order = interleaved(addresses);
    if (m_order.isEmpty()) {
        m_done = true;
        emit failed(describeSocketError(QAbstractSocket::HostNotFoundError, {}));
        return;
    }
    startNextAttempt();
}

QList<QHostAddress> AddressRace::interleaved(const QList<QHostAddress> &addresses)
{
    QList<QHostAddress> v6;
    QList<QHostAddress> v4;
    for (const QHostAddress &address : addresses) {
        QList<QHostAddress> &family = address.protocol() == QAbstractSocket::IPv6Protocol ? v6 : v4;
        if (!v6.contains(address) && !v4.contains(address))
            family.append(address);
    }
    QList<QHostAddress> order;
    order.reserve(v6.size() + v4.size());
    for (qsizetype i = 0; i < std::max(v6.size(), v4.size()); ++i) {
        if (i < v6.size())
            order.append(v6[i]);
        if (i < v4.size())
            order.append(v4[i]);
    }
    return order;
}

void AddressRace::startNextAttempt()
{
    m_nextAttemptTimer.stop();
    if (m_done || m_attempts.size() >= std::size_t(m_order.size()))
        return;
    Attempt &attempt = m_attempts.emplace_back();
    attempt.address = m_order[qsizetype(m_attempts.size() - 1)];
    attempt.socket = std::make_unique<QTcpSocket>();
    QTcpSocket *const socket = attempt.socket.get();
    // Straight to the server, as every connection of the program.
    socket->setProxy(QNetworkProxy::NoProxy);
    connect(socket, &QTcpSocket::connected, this, [this, socket] { onAttemptConnected(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { onAttemptFailed(socket); });
    // The next address follows after the delay, unless this one fails first.
    m_nextAttemptTimer.start();
    // A failure the system reports at once (no route to this family) arrives from inside
    // this call; the next attempt then starts from there.
    socket->connectToHost(attempt.address, m_port);
}

AddressRace::Attempt *AddressRace::attemptOf(const QTcpSocket *socket)
{
    const auto found = std::find_if(m_attempts.begin(), m_attempts.end(),
        [socket](const Attempt &attempt) { return attempt.socket.get() == socket; });
    return found == m_attempts.end() ? nullptr : &*found;
}

void AddressRace::onAttemptConnected(QTcpSocket *socket)
{
    Attempt *const attempt = attemptOf(socket);
    if (m_done || !attempt)
        return;
    m_done = true;
    m_nextAttemptTimer.stop();
    m_winner = std::move(attempt->socket);
    m_winner->disconnect(this);
    dropAttempts(); // the others: their connections are not wanted
    emit connected();
}

void AddressRace::onAttemptFailed(QTcpSocket *socket)
{
    Attempt *const attempt = attemptOf(socket);
    if (m_done || !attempt || attempt->failure)
        return;
    attempt->failure = describeSocketError(socket->error(), socket->errorString());
    socket->disconnect(this);
    socket->abort();
    dispose(std::move(attempt->socket));
    if (m_attempts.size() < std::size_t(m_order.size())) {
        // No need to wait out the delay for an address that has already failed. Queued:
        // this may run inside connectToHost of the attempt that failed.
        QMetaObject::invokeMethod(this, &AddressRace::startNextAttempt, Qt::QueuedConnection);
        return;
    }
    finishIfAllFailed();
}

void AddressRace::finishIfAllFailed()
{
    const bool allDone = std::all_of(m_attempts.cbegin(), m_attempts.cend(),
        [](const Attempt &attempt) { return attempt.failure.has_value(); });
    if (!allDone || m_attempts.size() < std::size_t(m_order.size()))
        return;
    m_done = true;
    m_nextAttemptTimer.stop();
    // Reported from the event loop, never from inside connectToHost.
    const SocketError error = allFailed(0);
    QMetaObject::invokeMethod(
        this, [this, error] { emit failed(error); }, Qt::QueuedConnection);
}

SocketError AddressRace::timedOut(int timeoutSeconds) const
{
    return allFailed(timeoutSeconds);
}

// One address: its own failure, worded as it always was. Several: each with what became of
// it, in the order they were tried. The number is the one they share, or else the first that
// is not a time-out: an address that answered (refused, reset) tells more than silence.
SocketError AddressRace::allFailed(int timeoutSeconds) const
{
    const auto outcome = [&](qsizetype index) -> SocketError {
        if (index < qsizetype(m_attempts.size()) && m_attempts[std::size_t(index)].failure)
            return *m_attempts[std::size_t(index)].failure;
        if (index < qsizetype(m_attempts.size()))
            return { SocketErrorNumber::TimedOut, timeoutText(timeoutSeconds) };
        return { SocketErrorNumber::TimedOut,
            QStringLiteral("Not tried: the time was up before its turn.") };
    };
    if (m_order.size() <= 1)
        return m_order.isEmpty()
            ? SocketError { SocketErrorNumber::TimedOut, timeoutText(timeoutSeconds) }
            : outcome(0);
    std::vector<SocketError> outcomes;
    for (qsizetype i = 0; i < m_order.size(); ++i)
        outcomes.push_back(outcome(i));
    const bool shared = std::all_of(outcomes.cbegin(), outcomes.cend(),
        [&](const SocketError &error) { return error.number == outcomes.front().number; });
    qint16 number = outcomes.front().number;
    if (!shared) {
        const auto answered = std::find_if(outcomes.cbegin(), outcomes.cend(),
            [](const SocketError &error) { return error.number != SocketErrorNumber::TimedOut; });
        number = answered->number;
    }
    QString text = QStringLiteral("None of the server's %1 addresses accepted the connection.")
                       .arg(m_order.size());
    for (qsizetype i = 0; i < m_order.size(); ++i) {
        text += QStringLiteral("\r\n") + serverText(m_order[i].toString(), m_port)
            + QStringLiteral(": ") + outcomes[std::size_t(i)].description;
    }
    return { number, text };
}

std::unique_ptr<QTcpSocket> AddressRace::takeWinner()
{
    return std::move(m_winner);
}

void AddressRace::cancel()
{
    m_done = true;
    m_nextAttemptTimer.stop();
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    dropAttempts();
    if (m_winner) {
        m_winner->abort();
        dispose(std::move(m_winner));
    }
}

void AddressRace::dropAttempts()
{
    for (Attempt &attempt : m_attempts) {
        if (!attempt.socket)
            continue;
        attempt.socket->disconnect(this);
        attempt.socket->abort();
        dispose(std::move(attempt.socket));
    }
}

// A socket may be inside one of its own notifications (this very attempt failed in it):
// deleted from the event loop, never here.
void AddressRace::dispose(std::unique_ptr<QTcpSocket> socket)
{
    if (socket)
        socket.release()->deleteLater();
}

} // namespace tandemlark
