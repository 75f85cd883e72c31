#include "MessageStore.h"

#include "window/PosixFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tandemlark {

namespace {

const QByteArray crlf("\r\n", 2);

// Bounds the search for a free name; a folder holding this many copies of one number is
// better reported than searched further.
constexpr int maximumCopies = 10'000;

bool sameBytes(const QString &path, QByteArrayView message)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    if (qint64(info.st_size) != qint64(message.size()) + crlf.size())
        return false;
    const FileContents existing = FileServices::readWholeFile(path);
    return !existing.error && existing.bytes.startsWith(message) && existing.bytes.endsWith(crlf);
}

bool exists(const QString &path)
{
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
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

MessageStore::MessageStore(InboxFolder inbox)
    : m_inbox(std::move(inbox))
    , m_fileSync([](int descriptor) { return ::fsync(descriptor) == 0 ? 0 : errno; })
{
}

QString MessageStore::fileName(qint16 number, int copy)
{
    return copy <= 1 ? QStringLiteral("%1.eml").arg(number)
                     : QStringLiteral("%1-%2.eml").arg(number).arg(copy);
}

FileStatus MessageStore::writeTemporary(QByteArrayView message, QString &temporaryPath) const
{
    QByteArray pattern = QFile::encodeName(m_inbox.InboxPath(QStringLiteral(".incoming-XXXXXX")));
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return FileError::fromErrno(errno);
    temporaryPath = QFile::decodeName(pattern);
    PosixFile file = PosixFile::adopt(fd);
    int err = file.writeAll({ message, crlf });
    if (!err) // start writing back now; syncStored() waits for it
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (const int closeErr = file.close(); !err)
        err = closeErr;
    if (err) {
        ::unlink(pattern.constData());
        return FileError::fromErrno(err);
    }
    return std::nullopt;
}

FileStatus MessageStore::store(qint16 number, QByteArrayView message)
{
    QString temporaryPath;
    for (int copy = 1; copy <= maximumCopies; ++copy) {
        const QString path = m_inbox.InboxPath(fileName(number, copy));
        if (sameBytes(path, message)) {
            if (!temporaryPath.isEmpty())
                ::unlink(QFile::encodeName(temporaryPath).constData());
            return std::nullopt;
        }
        if (exists(path))
            continue;
        if (temporaryPath.isEmpty()) {
            if (FileStatus error = writeTemporary(message, temporaryPath))
                return error;
        }
        const int err = moveWithoutReplacing(temporaryPath, path);
        if (err == EEXIST)
            continue; // another program took the name meanwhile
        if (err) {
            ::unlink(QFile::encodeName(temporaryPath).constData());
            return FileError::fromErrno(err);
        }
        m_unsynced.push_back(path);
        return std::nullopt;
    }
    if (!temporaryPath.isEmpty())
        ::unlink(QFile::encodeName(temporaryPath).constData());
    return FileError::fromErrno(EEXIST);
}

FileStatus MessageStore::syncStored()
{
    if (m_unsynced.isEmpty())
        return std::nullopt;
    // The files first, then the folder that names them. On a journalling file system the
    // first fsync commits the names of the whole batch, so the others cost little more
    // than their own data.
    for (const QString &path : std::as_const(m_unsynced)) {
        PosixFile file(path, O_RDONLY | O_CLOEXEC);
        if (!file.isOpen())
            return FileError::fromErrno(file.openErrno());
        if (const int err = m_fileSync(file.descriptor()))
            return FileError::fromErrno(err);
    }
    PosixFile folder(m_inbox.InboxPath(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder.isOpen())
        return FileError::fromErrno(folder.openErrno());
    if (const int err = m_fileSync(folder.descriptor()))
        return FileError::fromErrno(err);
    m_unsynced.clear();
    return std::nullopt;
}

qsizetype unstuffDots(char *data, qsizetype size)
{
    qsizetype read = 0;
    qsizetype written = 0;
    while (read < size) {
        // A line runs to the next CR LF; a bare LF inside it is data. Nothing at or after
        // read has been moved yet, so the bytes looked at are the server's own.
        const qsizetype lineStart = read;
        qsizetype next = size;
        for (qsizetype from = lineStart; from < size;) {
            const auto *lf
                = static_cast<const char *>(std::memchr(data + from, '\n', size_t(size - from)));
            if (!lf)
                break;
            const qsizetype at = lf - data;
            if (at > lineStart && data[at - 1] == '\r') {
                next = at + 1;
                break;
            }
            from = at + 1;
        }
        if (data[read] == '.')
            ++read;
        const qsizetype length = next - read;
        if (written != read)
            std::memmove(data + written, data + read, size_t(length));
        written += length;
        read = next;
    }
    return written;
}

} // namespace tandemlark
