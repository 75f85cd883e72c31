// SPDX-License-Identifier: GPL-3.0-or-later
#include "ReplyWait.h"

#include <algorithm>

namespace tandemlark {

ReplyWait::ReplyWait(std::function<qint64()> unacknowledgedBytes, std::function<void()> expired)
    : m_unacknowledgedBytes(std::move(unacknowledgedBytes))
    , m_expired(std::move(expired))
{
    m_replyTimer.setSingleShot(true);
    QObject::connect(&m_replyTimer, &QTimer::timeout, &m_replyTimer, [this] { onTimeout(); });
    QObject::connect(
        &m_sendQueueTimer, &QTimer::timeout, &m_sendQueueTimer, [this] { checkSendQueue(); });
}

void ReplyWait::start(int timeoutMs)
{
    m_awaiting = true;
    m_timeoutMs = timeoutMs;
    m_sinceActivity.start();
    // A timer due sooner is armed again for the rest when it fires.
    if (!m_replyTimer.isActive() || m_replyTimer.remainingTime() > timeoutMs)
        m_replyTimer.start(timeoutMs);
    if (!m_sendQueueTimer.isActive())
        watchSendQueue();
}

void ReplyWait::restart()
{
    if (!m_awaiting)
        return;
    m_sinceActivity.start();
    if (!m_replyTimer.isActive())
        m_replyTimer.start(m_timeoutMs);
}

void ReplyWait::stop()
{
    m_awaiting = false;
    m_replyTimer.stop();
    m_sendQueueTimer.stop();
}

// Watched until the server has taken everything in: a wait counts from then, give or take a
// tenth of it (a second at most).
void ReplyWait::watchSendQueue()
{
    m_unacknowledged = m_unacknowledgedBytes();
    if (m_unacknowledged > 0)
        m_sendQueueTimer.start(std::clamp(m_timeoutMs / 10, 10, 1000));
    else
        m_sendQueueTimer.stop();
}

void ReplyWait::checkSendQueue()
{
    if (!m_awaiting) {
        m_sendQueueTimer.stop();
        return;
    }
    const qint64 unacknowledged = m_unacknowledgedBytes();
    if (unacknowledged < m_unacknowledged)
        m_sinceActivity.start(); // the server took in more of what was sent
    m_unacknowledged = unacknowledged; // more may have been sent since
    if (unacknowledged == 0)
        m_sendQueueTimer.stop();
}

void ReplyWait::onTimeout()
{
    if (!m_awaiting)
        return;
    const qint64 quiet = m_sinceActivity.elapsed();
    if (quiet < m_timeoutMs) {
        m_replyTimer.start(int(m_timeoutMs - quiet));
        return;
    }
    if (m_unacknowledgedBytes() < m_unacknowledged) {
        // The server is still taking in what was sent: the wait for its reply has not begun.
        m_sinceActivity.start();
        m_replyTimer.start(m_timeoutMs);
        watchSendQueue();
        return;
    }
    m_expired();
}

} // namespace tandemlark
