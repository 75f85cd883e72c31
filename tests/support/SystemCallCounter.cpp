// SPDX-License-Identifier: GPL-3.0-or-later
#include "SystemCallCounter.h"

#include <QFile>

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tandemlark::test {

namespace {

// The tracepoint's number, or -1 when the system has no such tracepoint.
long long tracepointId(const QByteArray &name)
{
    // Tries the tracing file system at its own mount point, then under debugfs, and takes the
    // first id file that opens. One that exists but may not be read is passed over like a missing
    // one.
    for (const char *root : { "/sys/kernel/tracing", "/sys/kernel/debug/tracing" }) {
        QFile id(QLatin1String(root) + QLatin1String("/events/syscalls/sys_enter_")
            + QLatin1String(name) + QLatin1String("/id"));
        if (id.open(QIODevice::ReadOnly))
            return id.readAll().trimmed().toLongLong();
    }
    return -1;
}

} // namespace

SystemCallCounter::SystemCallCounter(const QByteArrayList &names)
{
    for (const QByteArray &name : names) {
        const long long id = tracepointId(name);
        if (id < 0)
            continue; // a call this system does not have is never made
        // Zeroed attributes matter twice: the counter runs from the moment it is opened, and each
        // read yields one plain 64-bit value, which is the form count() expects.
        perf_event_attr attributes {};
        attributes.type = PERF_TYPE_TRACEPOINT;
        attributes.size = sizeof attributes;
        attributes.config = quint64(id);
        const long fd = ::syscall(SYS_perf_event_open, &attributes, 0, -1, -1,
            PERF_FLAG_FD_CLOEXEC); // this thread, on any processor
        if (fd < 0) {
            m_unavailable
                = QStringLiteral("the counter of %1 cannot be opened: %2")
                      .arg(QLatin1String(name), QString::fromLocal8Bit(std::strerror(errno)));
            break;
        }
        m_counters.push_back(int(fd));
    }
    // With no counter at all the total would stay 0, just like code that makes no calls, so that
    // case is reported.
    if (m_unavailable.isEmpty() && m_counters.empty())
        m_unavailable = QStringLiteral("no tracepoints of system calls (tracefs not mounted?)");
}

SystemCallCounter::~SystemCallCounter()
{
    for (const int fd : m_counters)
        ::close(fd);
}

qint64 SystemCallCounter::count() const
{
    qint64 total = 0;
    // Reading does not reset a counter, so count() can be called repeatedly and the difference of
    // two results covers the code between them.
    for (const int fd : m_counters) {
        quint64 value = 0;
        if (::read(fd, &value, sizeof value) == sizeof value)
            total += qint64(value);
    }
    return total;
}

// Names the running system lacks do no harm here, since the constructor skips them.
QByteArrayList openCalls()
{
    return { "open", "openat", "openat2", "creat" };
}

QByteArrayList statusCalls()
{
    return { "newstat", "newlstat", "newfstat", "newfstatat", "statx" };
}

} // namespace tandemlark::test
