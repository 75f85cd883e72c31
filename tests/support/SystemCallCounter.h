// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayList>
#include <QString>

#include <vector>

namespace tandemlark::test {

// Counts the system calls of some kinds that the calling thread makes from now on, as the
// kernel's own tracepoints count them (perf_event_open on syscalls:sys_enter_NAME): what a piece
// of code asks of the system, counted exactly and without slowing it down. Needs the tracing
// file system and the privilege to open tracepoint counters; a container may refuse either,
// and then unavailable() says why.
class SystemCallCounter {
public:
    // names: the tracepoints' system call names, e.g. { "openat", "newfstatat", "statx" }.
    explicit SystemCallCounter(const QByteArrayList &names);
    ~SystemCallCounter();
    SystemCallCounter(const SystemCallCounter &) = delete;
    SystemCallCounter &operator=(const SystemCallCounter &) = delete;

    // Empty when every kind is counted.
    const QString &unavailable() const { return m_unavailable; }
    // The calls of all the kinds together, since the counter was made.
    qint64 count() const;

private:
    std::vector<int> m_counters;
    QString m_unavailable;
};

// The calls that open a file, and those that look up a file's status by path or descriptor,
// under every name the C library may use for them.
QByteArrayList openCalls();
QByteArrayList statusCalls();

} // namespace tandemlark::test
