// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileServices.h"

#include "PosixFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandemlark {

FileError FileError::fromErrno(int errnoValue, const QString &path)
{
    const int number = errnoValue == ENOENT ? PathNotFound : errnoValue;
    const QString reason = QString::fromLocal8Bit(std::strerror(errnoValue));
    return FileError { number, path.isEmpty() ? reason : path + QStringLiteral(": ") + reason };
}

namespace FileServices {

namespace {

const QByteArray crlf("\r\n", 2);

FileStatus writeAndClose(PosixFile &file, const QByteArray &text, const QString &path)
{
    if (const int err = file.writeAll({ text, crlf }))
        return FileError::fromErrno(err, path);
    if (const int err = file.close())
        return FileError::fromErrno(err, path);
    return std::nullopt;
}

// A name for a new file beside target: hidden, so no listing ever shows it.
QByteArray temporaryNameBeside(const QByteArray &target)
{
    static constexpr char letters[]
        = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const qsizetype slash = target.lastIndexOf('/');
    QByteArray name = target.left(slash + 1) + '.' + target.mid(slash + 1) + '-';
    for (int i = 0; i < 8; ++i)
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return name;
}

// Opens a new file beside target, never one that exists already: O_EXCL fails on any name
// in use, a symbolic link included.
PosixFile createBeside(const QByteArray &target, QByteArray &temporary)
{
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryNameBeside(target);
        PosixFile file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file.isOpen() || file.openErrno() != EEXIST || attempt == 100)
            return file;
    }
}

// Refusals of a new file that say the folder takes none, while a file already in it may
// still be written.
bool folderRefusesNewFiles(int err)
{
    return err == EACCES || err == EPERM || err == EROFS;
}

// Writes an existing regular file where it is, as a plain write would: where no file can
// be made beside it, no replacement can be renamed over it. O_NOFOLLOW: a symbolic link of
// that name is refused, so its target is never written; O_NONBLOCK: a pipe in its place
// fails at once. Emptied only once it is known to be a regular file.
FileStatus rewriteInPlace(const QByteArray &target, const QByteArray &text, const QString &path)
{
    PosixFile file(target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!file.isOpen())
        return FileError::fromErrno(file.openErrno(), path);
    if (const int err = file.requireRegularFile())
        return FileError::fromErrno(err, path);
    if (::ftruncate(file.descriptor(), 0) != 0)
        return FileError::fromErrno(errno, path);
    return writeAndClose(file, text, path);
}

} // namespace

QString applicationFolder()
{
    QString folder = QCoreApplication::applicationDirPath();
    while (folder.size() > 1 && folder.endsWith(u'/'))
        folder.chop(1);
    return folder;
}

FileStatus makeFolder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0)
        return FileError::fromErrno(errno, path);
    return std::nullopt;
}

FileStatus writeTextFile(const QString &path, const QByteArray &text)
{
    const QByteArray target = QFile::encodeName(path);
    struct stat existing { };
    const bool exists = ::lstat(target.constData(), &existing) == 0;
    // Writing in place refused a file that may not be written; replacing it refuses it too.
    if (exists && S_ISREG(existing.st_mode)
        && ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
        return FileError::fromErrno(errno, path);

    QByteArray temporary;
    PosixFile file = createBeside(target, temporary);
    if (!file.isOpen()) {
        if (exists && S_ISREG(existing.st_mode) && folderRefusesNewFiles(file.openErrno()))
            return rewriteInPlace(target, text, path);
        return FileError::fromErrno(file.openErrno(), path);
    }
    // The replacement keeps the permissions the user gave the file it replaces.
    FileStatus error;
    if (exists && S_ISREG(existing.st_mode)
        && ::fchmod(file.descriptor(), existing.st_mode & 07777) != 0)
        error = FileError::fromErrno(errno, path);
    if (!error)
        error = writeAndClose(file, text, path);
    // rename() replaces the name itself: a symbolic link of that name is replaced, and the
    // file it points to is never written.
    if (!error && ::rename(temporary.constData(), target.constData()) != 0)
        error = FileError::fromErrno(errno, path);
    if (error)
        ::unlink(temporary.constData());
    return error;
}

FileStatus appendTextFile(const QString &path, const QByteArray &text)
{
    // O_NOFOLLOW: a symbolic link in the file's place would send the appends to wherever it
    // points. O_NONBLOCK: a pipe in its place must fail at once, not wait for a reader.
    PosixFile file(
        path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (!file.isOpen())
        return FileError::fromErrno(file.openErrno(), path);
    if (const int err = file.requireRegularFile())
        return FileError::fromErrno(err, path);
    return writeAndClose(file, text, path);
}

FileContents readWholeFile(const QString &path)
{
    return readWholeFile(QFile::encodeName(path));
}

FileContents readWholeFile(const QByteArray &path)
{
    // A pipe or device put where a file was must not block the window, so the open does not
    // wait, and only a regular file is read.
    PosixFile file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const auto failure
        = [&path](int err) { return FileError::fromErrno(err, QFile::decodeName(path)); };
    if (!file.isOpen())
        return { {}, failure(file.openErrno()) };
    if (const int err = file.requireRegularFile())
        return { {}, failure(err) };
    QByteArray bytes;
    if (const int err = file.readAll(bytes))
        return { {}, failure(err) };
    return { bytes, std::nullopt };
}

} // namespace FileServices

} // namespace tandemlark
