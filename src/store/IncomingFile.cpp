// SPDX-License-Identifier: GPL-3.0-or-later
#include "IncomingFile.h"

#include "FolderEntries.h"
#include "files/InboxFolder.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>

namespace tandemlark {

namespace {

// Bounds the fresh names tried when another run's clean-up takes a temporary file away.
constexpr int temporaryAttempts = 100;

// How much may be written before the free space is asked for again.
constexpr qint64 reaskStep = 16 * 1024 * 1024;

const QByteArray temporaryPrefix(".incoming-");

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

qint64 reserveOfSpace(const struct statvfs &space)
{
    const qint64 size = qint64(space.f_blocks) * qint64(space.f_frsize);
    return qMin(size / 100 * IncomingFile::reservePercent, IncomingFile::reserveLimit);
}

// Moves from to to, failing with EEXIST rather than replacing an existing file.
int moveWithoutReplacing(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE)
        == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // File systems without RENAME_NOREPLACE: link() never replaces either.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
}

} // namespace

IncomingFile::~IncomingFile()
{
    if (!m_path.isEmpty()) // while the lock is still held
        ::unlink(QFile::encodeName(m_path).constData());
}

FileStatus IncomingFile::create(const InboxFolder &inbox)
{
    m_inboxPath = inbox.InboxPath();
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        QByteArray pattern
            = QFile::encodeName(inbox.InboxPath(QString::fromLatin1(temporaryPrefix + "XXXXXX")));
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return FileError::fromErrno(errno, m_inboxPath);
        PosixFile file = PosixFile::adopt(fd);
        if (!lock(fd, pattern))
            continue; // a clean-up took it between its creation and the lock
        // The lock belongs to the open file, so a second descriptor keeps it once the
        // written one is closed and its close checked.
        PosixFile lockHolder = PosixFile::adopt(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!lockHolder.isOpen()) {
            const int err = errno;
            ::unlink(pattern.constData());
            return FileError::fromErrno(err, m_inboxPath);
        }
        m_path = QFile::decodeName(pattern);
        m_file = std::move(file);
        m_lock = std::move(lockHolder);
        return std::nullopt;
    }
    return FileError::fromErrno(EAGAIN, m_inboxPath);
}

FileStatus IncomingFile::append(QByteArrayView bytes)
{
    return append(std::vector<QByteArrayView> { bytes });
}

FileStatus IncomingFile::append(const std::vector<QByteArrayView> &pieces)
{
    qint64 size = 0;
    for (const QByteArrayView piece : pieces)
        size += piece.size();
    if (const int err = keepReserve(size))
        return FileError::fromErrno(err, m_inboxPath);
    if (const int err = m_file.writeAll(pieces.data(), qsizetype(pieces.size())))
        return FileError::fromErrno(err, m_inboxPath);
    m_budget -= size;
    m_written += size;
    // Neither the sync before QUIT nor the kernel's throttling of dirty pages should have a
    // large message to write at once.
    m_writeback.appended(m_file.descriptor(), size);
    return std::nullopt;
}

FileStatus IncomingFile::close()
{
    // The rest of a small file is not started here: the sync's worker starts the writing-back
    // of the files stored a group at a time, which costs this thread nothing for each small
    // file. A large one's tail is started now, on the pacer's worker, after its ranges.
    const int fd = m_file.descriptor();
    m_writeback.finish(fd);
    struct stat info { };
    int err = ::fstat(fd, &info) == 0 ? 0 : errno;
    if (const int closeErr = m_file.close(); !err)
        err = closeErr;
    if (err)
        return FileError::fromErrno(err, m_inboxPath);
    m_identity = FileIdentity::of(info);
    return std::nullopt;
}

int IncomingFile::moveToName(const QString &path)
{
    const int err = moveWithoutReplacing(m_path, path);
    if (!err)
        m_path.clear();
    return err;
}

void IncomingFile::discard()
{
    if (m_path.isEmpty())
        return;
    ::unlink(QFile::encodeName(m_path).constData());
    m_path.clear();
}

// False when the file is no longer ours: another run's clean-up holds its lock or has
// removed it. A file system without flock(2) leaves it unlocked, and the clean-up, which
// cannot lock it either, leaves it alone.
bool IncomingFile::lock(int fd, const QByteArray &path)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno != EWOULDBLOCK;
    struct stat named { };
    struct stat opened { };
    return ::lstat(path.constData(), &named) == 0 && ::fstat(fd, &opened) == 0
        && sameFile(named, opened);
}

// 0 when size more bytes leave the reserve free. The file system is asked again only
// when the bytes counted since it was last asked use up what it had to spare, and
// every so often, since other programs use the disk too.
int IncomingFile::keepReserve(qint64 size)
{
    if (size <= m_budget && m_written - m_askedAt < reaskStep)
        return 0;
    struct statvfs space { };
    if (::fstatvfs(m_file.descriptor(), &space) != 0)
        return 0; // a file system that cannot tell keeps no reserve; writes still fail
    m_askedAt = m_written;
    m_budget = qint64(space.f_bavail) * qint64(space.f_frsize) - reserveOfSpace(space);
    if (size <= m_budget)
        return 0;
    m_reserveReached = true;
    return ENOSPC;
}

bool IncomingFile::isTemporaryName(QByteArrayView name)
{
    // mkostemp(3) fills the six places with letters and digits.
    return name.size() == temporaryPrefix.size() + 6 && name.startsWith(temporaryPrefix)
        && std::all_of(name.begin() + temporaryPrefix.size(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// A temporary file whose lock can be taken has no writer: the run that wrote it died before
// moving it to its name (a power cut, kill -9). Only regular files under the program's own
// temporary names go; a name that is no longer the file that was locked is left alone.
void IncomingFile::removeAbandoned(const QString &folderPath)
{
    const OpenFolder folder = openFolder(folderPath);
    if (!folder)
        return;
    const int folderFd = ::dirfd(folder.get());
    for (const QByteArray &name : namesIn(folder.get(), isTemporaryName)) {
        const PosixFile file = PosixFile::adopt(::openat(
            folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened { };
        struct stat named { };
        if (!file.isOpen() || ::fstat(file.descriptor(), &opened) != 0 || !S_ISREG(opened.st_mode))
            continue;
        if (::flock(file.descriptor(), LOCK_EX | LOCK_NB) != 0)
            continue; // a running program is writing it
        if (::fstatat(folderFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(named, opened))
            ::unlinkat(folderFd, name.constData(), 0);
    }
}

qint64 IncomingFile::reserveOf(const QString &path)
{
    struct statvfs space { };
    if (::statvfs(QFile::encodeName(path).constData(), &space) != 0)
        return 0;
    return reserveOfSpace(space);
}

} // namespace tandemlark
