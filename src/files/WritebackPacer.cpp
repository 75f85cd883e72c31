// SPDX-License-Identifier: GPL-3.0-or-later
#include "WritebackPacer.h"

#include "PosixFile.h"

#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace tandemlark {

namespace {

// One thread for the writeback of every file, so that each file's ranges are done in order.
Q_GLOBAL_STATIC(QThreadPool, writebackThreads)

QThreadPool &writebackThread()
{
    QThreadPool &pool = *writebackThreads();
    if (pool.maxThreadCount() != 1)
        pool.setMaxThreadCount(1);
    return pool;
}

int syncFileRange(int fd, qint64 from, qint64 length, unsigned flags)
{
    return ::sync_file_range(fd, off64_t(from), off64_t(length), flags) == 0 ? 0 : errno;
}

} // namespace

WritebackPacer::WritebackPacer(RangeSync sync)
    : m_sync(sync ? std::move(sync) : RangeSync(syncFileRange))
{
}

// Ranges asked for are done on the worker with its own descriptor, unwaited for.
WritebackPacer::~WritebackPacer() = default;

void WritebackPacer::appended(int fd, qint64 bytes)
{
    m_pending += bytes;
    if (m_pending < step)
        return;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end > 0)
        startRange(fd, end, false);
    m_pending = 0;
}

void WritebackPacer::finish(int fd)
{
    if (m_behindFrom >= 0 && m_pending > 0) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end > 0)
            startRange(fd, end, true);
    }
    m_pending = 0;
    m_behindFrom = -1;
    m_behindLength = 0;
    m_copy.reset();
    m_copyOf = -1;
}

void WritebackPacer::waitForWorker()
{
    writebackThread().waitForDone();
}

// Starts the writeback of the range that ends at end, and then waits, on the worker, for the
// one before it: the disk has two ranges to work on, the writing thread none to wait for. The
// last range is only started; the sync that makes the file durable waits for it.
void WritebackPacer::startRange(int fd, qint64 end, bool last)
{
    if (!m_copy || m_copyOf != fd) {
        // The worker's own descriptor of the same open file, so that a range asked for stays
        // valid whenever the caller closes its own.
        m_copy = std::make_shared<PosixFile>(PosixFile::adopt(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
        m_copyOf = fd;
    }
    if (!m_copy->isOpen())
        return;
    const qint64 from = std::max<qint64>(0, end - m_pending);
    const qint64 length = end - from;
    writebackThread().start([sync = m_sync, file = m_copy, from, length, behindFrom = m_behindFrom,
                                behindLength = m_behindLength, last] {
        const int fd = file->descriptor();
        sync(fd, from, length, SYNC_FILE_RANGE_WRITE);
        if (behindFrom >= 0 && !last)
            sync(fd, behindFrom, behindLength,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    });
    m_behindFrom = from;
    m_behindLength = length;
}

} // namespace tandemlark
