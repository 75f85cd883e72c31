// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace tandemlark::test {

// Writes bytes into a named pipe as soon as anyone opens it for reading, from a thread of
// its own. A program that opens the pipe and waits for a writer is thus set free again and
// reads the bytes: a test sees that as a file that was read, and never hangs. Gives up when
// destroyed or after timeoutMs.
class PipeFeeder {
public:
    PipeFeeder(QByteArray pipePath, QByteArray bytes, int timeoutMs = 20000)
    {
        // The reader may close its end before the bytes go in; that must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        m_thread.reset(QThread::create(
            [this, path = std::move(pipePath), bytes = std::move(bytes), timeoutMs] {
                const QDeadlineTimer deadline(timeoutMs);
                while (!m_stop && !deadline.hasExpired()) {
                    // Without O_NONBLOCK this would wait for a reader for ever; with it, the
                    // open fails at once while nobody reads.
                    const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd < 0) {
                        QThread::msleep(2);
                        continue;
                    }
                    m_readerSeen = true;
                    [[maybe_unused]] const ssize_t written
                        = ::write(fd, bytes.constData(), size_t(bytes.size()));
                    ::close(fd);
                    return;
                }
            }));
        m_thread->start();
    }
    ~PipeFeeder()
    {
        m_stop = true;
        m_thread->wait();
    }
    PipeFeeder(const PipeFeeder &) = delete;
    PipeFeeder &operator=(const PipeFeeder &) = delete;

    // True once someone had the pipe open for reading.
    bool readerSeen() const { return m_readerSeen; }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_readerSeen { false };
    std::unique_ptr<QThread> m_thread;
};

} // namespace tandemlark::test
