// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tandemlark {

// Runs the writes to a file on a thread of its own, one after another in the order they were
// queued, so that the thread that queues them (the window's) neither waits for the disk nor is
// throttled by the kernel for the dirty pages the writes make. Each job carries a count of
// bytes; what is queued and not yet done is the backlog, which a caller that produces faster
// than the disk takes keeps bounded: it stops producing at its bound and goes on when told that
// the worker has caught up (progressed()).
//
// Threads: the object lives on the thread that made it, and all its members are called there
// but for backlog() and done(), which are atomic. A job runs on the worker and may touch only
// what it owns (its captures) and what is made for any thread. done() is stored after a job
// returns (release) and loaded with acquire, so that what a job wrote is visible to the owner
// once done() shows it. progressed() is raised on the owner's thread, from its event loop; the
// jobs of a burst are told of in one event.
class WriteQueue final : public QObject {
    Q_OBJECT
public:
    using Job = std::function<void()>;

    explicit WriteQueue(QObject *parent = nullptr);
    // Waits for the jobs queued, which hold what the caller wanted written.
    ~WriteQueue() override;
    WriteQueue(const WriteQueue &) = delete;
    WriteQueue &operator=(const WriteQueue &) = delete;

    // Queues job, which writes bytes bytes (0 for a close, a rename, ...); returns its ticket,
    // counted from 1 in the order of queueing.
    quint64 queue(qint64 bytes, Job job);
    // Bytes of the jobs queued that have not yet returned.
    qint64 backlog() const { return m_backlog.load(std::memory_order_acquire); }
    // The tickets that have returned: every job up to this one.
    quint64 done() const { return m_done.load(std::memory_order_acquire); }
    quint64 queued() const { return m_queued; }
    bool isIdle() const { return done() == m_queued; }
    // Waits until every job queued so far has returned. For tests and destruction; never on the
    // window's thread while it should be serving the user.
    void waitForIdle();
    // Whether the calling thread is the worker; for tests.
    bool isWorkerThread() const { return std::this_thread::get_id() == m_worker.get_id(); }

signals:
    // Jobs have returned since the last time this was raised.
    void progressed();

private:
    void run();
    void tell();

    std::mutex m_mutex;
    std::condition_variable m_wake; // a job was queued, or the worker is to stop
    std::condition_variable m_idle; // the queue has run dry
    std::deque<Job> m_jobs; // guarded by m_mutex
    bool m_stopping = false; // guarded by m_mutex
    quint64 m_queued = 0; // the owner's alone
    std::atomic<qint64> m_backlog { 0 };
    std::atomic<quint64> m_done { 0 };
    std::atomic<bool> m_tellPending { false };
    std::thread m_worker; // started with the first job
};

} // namespace tandemlark
