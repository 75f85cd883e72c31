// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

namespace tandemlark {

// The sockets a connection has dropped, kept until they can be deleted safely. A socket is
// never deleted while Qt may still be inside one of its notifications: the owner says when no
// slot of its own for a socket signal is running (a session's handler may have opened a modal
// box inside one), and retired sockets are deleted only from a queued call at such a moment.
// A lingering close (the last command still on its way to the server) is kept until it has
// finished or its time is over, then given up.
//
// It neither opens nor reads sockets, and raises nothing to the sessions: a retired socket is
// already disconnected from its connection.
class RetiredSockets final : public QObject {
    Q_OBJECT
public:
    // A lingering close is given this long to deliver what was already sent.
    static constexpr int lingerMs = 30'000;

    // mayDelete: false while a slot of the owner for a socket signal is on the stack.
    explicit RetiredSockets(std::function<bool()> mayDelete, QObject *parent = nullptr);
    ~RetiredSockets() override;

    // lingering: the socket is closing and still delivering what was sent before.
    void retire(std::unique_ptr<QTcpSocket> socket, bool lingering);
    // Asks for a queued reap; the owner calls it when its outermost socket slot returns.
    void scheduleReap();

private:
    struct Retired {
        std::unique_ptr<QTcpSocket> socket;
        bool lingering = false;
        QDeadlineTimer lingerDeadline;
    };

    void reap();

    const std::function<bool()> m_mayDelete;
    QTimer m_lingerTimer; // runs until the earliest lingering close is given up
    bool m_reapScheduled = false;
    std::vector<Retired> m_sockets;
};

} // namespace tandemlark
