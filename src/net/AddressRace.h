// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Connection.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class QHostInfo;
class QTcpSocket;

namespace tandemlark {

// Opens a TCP connection to a host name the way RFC 8305 (Happy Eyeballs v2) asks: the name
// is looked up for both address families, off the caller's thread, and the addresses are
// tried interleaved, IPv6 first, each 250 ms after the one before (at once when the one before
// has failed). The first connection that is accepted wins and the other attempts are dropped,
// so a path that swallows one family's packets without a word costs a quarter of a second,
// not the whole connect timeout. Only when every address has failed does the race fail, with
// one error that names each address and what became of it.
//
// It only connects: the winner is a plain, connected QTcpSocket with nothing read from it yet,
// which the connection takes over (takeWinner) and secures where it must. Its sockets are
// deleted only from the event loop, so the race may be cancelled from inside any of its
// signals.
class AddressRace final : public QObject {
    Q_OBJECT
public:
    // RFC 8305, section 5: the recommended Connection Attempt Delay.
    static constexpr int attemptDelayMs = 250;

    explicit AddressRace(QObject *parent = nullptr);
    ~AddressRace() override;

    // Looks the host name up, then races its addresses.
    void start(const QString &host, quint16 port);
    // Races the given addresses, in the order interleaved() gives them.
    void startWith(const QList<QHostAddress> &addresses, quint16 port);
    // Stops the lookup and every attempt; raises nothing more.
    void cancel();

    // After connected(): the winning socket, disconnected from the race. Null before.
    std::unique_ptr<QTcpSocket> takeWinner();
    // The addresses in the order they are (or were) tried.
    const QList<QHostAddress> &addresses() const { return m_order; }
    // How many attempts have been started so far.
    int attemptsStarted() const { return int(m_attempts.size()); }

    // The error for a race that ran out of time after timeoutSeconds: what each address did,
    // the ones still waiting counted as not answering.
    SocketError timedOut(int timeoutSeconds) const;

    // The addresses without repeats, alternating between the families (RFC 8305, section 4),
    // IPv6 first; within a family they keep the order the resolver gave (RFC 6724).
    static QList<QHostAddress> interleaved(const QList<QHostAddress> &addresses);

signals:
    // One attempt was accepted; take it with takeWinner().
    void connected();
    // Every address failed, or the name has none.
    void failed(const SocketError &error);

private:
    struct Attempt {
        QHostAddress address;
        std::unique_ptr<QTcpSocket> socket;
        std::optional<SocketError> failure;
    };

    void onLookedUp(const QHostInfo &info);
    void startNextAttempt();
    void onAttemptConnected(QTcpSocket *socket);
    void onAttemptFailed(QTcpSocket *socket);
    Attempt *attemptOf(const QTcpSocket *socket);
    void finishIfAllFailed();
    SocketError allFailed(int timeoutSeconds) const;
    void dropAttempts();
    static void dispose(std::unique_ptr<QTcpSocket> socket);

    QString m_host;
    quint16 m_port = 0;
    int m_lookupId = -1;
    QTimer m_nextAttemptTimer;
    QList<QHostAddress> m_order;
    std::vector<Attempt> m_attempts;
    std::unique_ptr<QTcpSocket> m_winner;
    bool m_done = false;
};

} // namespace tandemlark
