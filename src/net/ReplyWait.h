// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <functional>

namespace tandemlark {

// The wait for a server's reply, which a connection gives up after a while of silence. The
// connection is not idle while what was sent is still going out: as long as the bytes the
// server has not acknowledged (unacknowledgedBytes: those the program still holds and those in
// the system's queue) keep shrinking, the wait starts again, so the wait after a message's data
// counts from the moment its last byte has been taken in.
//
// It only keeps time: it reads and sends nothing, and what giving up means (closing the
// connection, telling the session) is the caller's, through expired.
//
// Something coming in or going out only notes the time: the timer is armed once per wait and,
// when it fires early, armed again for what is left, so a busy connection costs no timer
// work per read or write. Nothing runs at all while no reply is awaited.
class ReplyWait {
public:
    // expired: the time is over with nothing taken in meanwhile.
    ReplyWait(std::function<qint64()> unacknowledgedBytes, std::function<void()> expired);
    ReplyWait(const ReplyWait &) = delete;
    ReplyWait &operator=(const ReplyWait &) = delete;

    void start(int timeoutMs);
    // The wait starts again with its time: something came in or went out.
    void restart();
    void stop();
    bool isActive() const { return m_awaiting; }
    int timeoutMs() const { return m_timeoutMs; }

private:
    void onTimeout();
    void watchSendQueue();
    void checkSendQueue();

    const std::function<qint64()> m_unacknowledgedBytes;
    const std::function<void()> m_expired;
    bool m_awaiting = false;
    int m_timeoutMs = 0;
    QElapsedTimer m_sinceActivity; // since something last came in or went out
    QTimer m_replyTimer;
    QTimer m_sendQueueTimer; // while the server has not taken in everything sent
    qint64 m_unacknowledged = 0; // at the last check of the send queue
};

} // namespace tandemlark
