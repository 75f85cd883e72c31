// SPDX-License-Identifier: GPL-3.0-or-later
#include "WriteQueue.h"

#include <QMetaObject>

#include <utility>

namespace tandemlark {

WriteQueue::WriteQueue(QObject *parent)
    : QObject(parent)
{
}

WriteQueue::~WriteQueue()
{
    if (!m_worker.joinable())
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_worker.join(); // after the jobs queued: the worker stops once the queue is empty
}

quint64 WriteQueue::queue(qint64 bytes, Job job)
{
    m_backlog.fetch_add(bytes, std::memory_order_relaxed);
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back([bytes, job = std::move(job), this] {
            job();
            m_backlog.fetch_sub(bytes, std::memory_order_release);
        });
    }
    if (!m_worker.joinable())
        m_worker = std::thread([this] { run(); });
    m_wake.notify_one();
    return ++m_queued;
}

void WriteQueue::waitForIdle()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_done.load(std::memory_order_acquire) == m_queued; });
}

void WriteQueue::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_jobs.empty())
            return; // stopping, with every job done
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what it held goes with it, before it counts as done
        lock.lock();
        m_done.fetch_add(1, std::memory_order_release);
        if (m_jobs.empty())
            m_idle.notify_all();
        if (!m_tellPending.exchange(true, std::memory_order_acq_rel)) {
            // One event for a burst of jobs: the flag is cleared as the event is taken, before
            // done() is read, so no job is left untold.
            QMetaObject::invokeMethod(this, &WriteQueue::tell, Qt::QueuedConnection);
        }
    }
}

void WriteQueue::tell()
{
    m_tellPending.store(false, std::memory_order_release);
    emit progressed();
}

} // namespace tandemlark
