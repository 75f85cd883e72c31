// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

namespace tandemlark {

// Starts the system writing a file's newly appended bytes back to disk every few MiB, without
// waiting for it. A large file written in one go then never piles up dirty pages, for which the
// kernel would throttle the writing thread (the window's), and a later fsync finds little left
// to do. It only paces: what is written, and when it must be durable, is the caller's.
class WritebackPacer {
public:
    // Every call still covers enough to let the disk work in large requests.
    static constexpr qint64 step = 8 * 1024 * 1024;

    // bytes more were written to fd, whose offset is now at their end.
    void appended(int fd, qint64 bytes);
    // Starts the writeback of whatever was appended since the last one began.
    void startRest(int fd);

private:
    qint64 m_pending = 0;
};

} // namespace tandemlark
