// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

namespace tandemlark {

class PosixFile;

// Has the system write a file's appended bytes back to disk while it grows, every step bytes,
// on a worker thread: each finished range is started (SYNC_FILE_RANGE_WRITE), and the range
// before it waited for (SYNC_FILE_RANGE_WAIT_BEFORE), so that no more than two ranges are ever
// on their way to the disk. A large file written in one go then never piles up dirty pages,
// for which the kernel would throttle the writing thread (the window's), and a later fsync
// finds only the tail to write. No call on the caller's thread waits for the disk. It only
// paces: what is written, and when it must be durable, is the caller's.
class WritebackPacer {
public:
    // Every range still covers enough to let the disk work in large requests.
    static constexpr qint64 step = 8 * 1024 * 1024;

    // sync_file_range(2), unless a test watches the ranges; called on the worker.
    using RangeSync = std::function<int(int fd, qint64 from, qint64 length, unsigned flags)>;

    explicit WritebackPacer(RangeSync sync = {});
    ~WritebackPacer();
    WritebackPacer(const WritebackPacer &) = delete;
    WritebackPacer &operator=(const WritebackPacer &) = delete;

    // bytes more were written to fd, whose offset is now at their end.
    void appended(int fd, qint64 bytes);
    // The file is complete: the writeback of what was appended since the last range begins,
    // where ranges were paced at all (a small file is left to whoever syncs it).
    void finish(int fd);

    // Waits until the worker has done every range asked for so far; for tests.
    static void waitForWorker();

private:
    struct Worker;
    void startRange(int fd, qint64 end, bool last);

    RangeSync m_sync;
    qint64 m_pending = 0;
    qint64 m_behindFrom = -1; // the range started last, which the next one waits for
    qint64 m_behindLength = 0;
    std::shared_ptr<PosixFile> m_copy; // the worker's descriptor of the file, once paced
    int m_copyOf = -1;
};

} // namespace tandemlark
