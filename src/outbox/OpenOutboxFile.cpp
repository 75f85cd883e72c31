// SPDX-License-Identifier: GPL-3.0-or-later
#include "OpenOutboxFile.h"

#include "files/FileServices.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <utility>

namespace tandemlark {

namespace {

bool operator==(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool isBefore(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

TextFault changed(const QString &detail)
{
    return { TextFault::Kind::Changed, detail };
}

// Reads count bytes at offset, fewer only where the file ends; -1 with errno on an error.
qsizetype readAt(int fd, char *into, qsizetype count, qint64 offset)
{
    qsizetype done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, into + done, size_t(count - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

} // namespace

int settleStatus(int fd, struct stat &status)
{
    constexpr int maximumWaits = 3;
    for (int waits = 0;; ++waits) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (waits == maximumWaits || isBefore(status.st_mtim, now))
            return 0;
        timespec tick {};
        ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
        while (::nanosleep(&tick, &tick) != 0 && errno == EINTR) { }
        if (::fstat(fd, &status) != 0)
            return errno;
    }
}

OpenOutboxFile::OpenOutboxFile(
    PosixFile file, QByteArray path, const struct stat &status, QByteArray start)
    : m_file(std::move(file))
    , m_path(std::move(path))
    , m_status(status)
    , m_start(std::move(start))
{
}

TextFault OpenOutboxFile::unreadable(int err) const
{
    return { TextFault::Kind::Unreadable,
        FileError::fromErrno(err, QFile::decodeName(m_path)).description };
}

TextStatus OpenOutboxFile::check() const
{
    struct stat now { };
    if (::fstat(m_file.descriptor(), &now) != 0)
        return unreadable(errno);
    if (now.st_size != m_status.st_size)
        return changed(QStringLiteral("it is now %1 bytes long, not the %2 it had when read")
                           .arg(now.st_size)
                           .arg(m_status.st_size));
    // Every write stamps the modification time. The change time is not looked at: a rename
    // (as an editor that keeps a backup saves), a new link, a deletion or a change of the
    // permissions stamps it too, and none of them changes a byte of what is sent.
    if (!(now.st_mtim == m_status.st_mtim))
        return changed(QStringLiteral("it was written to"));
    return std::nullopt;
}

TextStatus OpenOutboxFile::read(qint64 offset, qsizetype count, QByteArray &into) const
{
    into.resize(count);
    const qsizetype got = readAt(m_file.descriptor(), into.data(), count, offset);
    if (got < 0) {
        const int err = errno;
        into.clear();
        return unreadable(err);
    }
    into.resize(got);
    if (got < count)
        return changed(
            QStringLiteral("it ended before the %1 bytes it had when read").arg(m_status.st_size));
    // The header block was read from these bytes: the envelope was made from them.
    if (offset < m_start.size()) {
        const qsizetype overlap = qMin<qsizetype>(got, m_start.size() - qsizetype(offset));
        if (std::memcmp(into.constData(), m_start.constData() + offset, size_t(overlap)) != 0)
            return changed(QStringLiteral("its beginning is not what was read"));
    }
    return std::nullopt;
}

TextStatus OpenOutboxFile::checkEnd() const
{
    char beyond = 0;
    const qsizetype got = readAt(m_file.descriptor(), &beyond, 1, size());
    if (got < 0)
        return unreadable(errno);
    if (got > 0)
        return changed(QStringLiteral("it goes on beyond the %1 bytes it had when read")
                           .arg(m_status.st_size));
    return check();
}

} // namespace tandemlark
