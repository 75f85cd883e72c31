// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <initializer_list>
#include <sys/types.h>

namespace tandemlark {

// A file descriptor that closes itself. The program needs the platform's own error
// numbers and descriptions, O_EXCL creation and fsync, which QFile does not all expose.
// Every call returns 0 or an errno value.
class PosixFile {
public:
    PosixFile() = default;
    PosixFile(const QString &path, int flags, mode_t mode = 0);
    // The path as the file system's own bytes, for names that are not valid UTF-8.
    PosixFile(const QByteArray &path, int flags, mode_t mode = 0);
    ~PosixFile();

    PosixFile(const PosixFile &) = delete;
    PosixFile &operator=(const PosixFile &) = delete;
    PosixFile(PosixFile &&other) noexcept;
    PosixFile &operator=(PosixFile &&other) noexcept;

    // Takes ownership of an open descriptor.
    static PosixFile adopt(int fd)
    {
        PosixFile file;
        file.m_fd = fd;
        return file;
    }

    bool isOpen() const { return m_fd >= 0; }
    int openErrno() const { return m_openErrno; }
    int descriptor() const { return m_fd; }

    // Writes every piece in order, retrying short writes.
    int writeAll(std::initializer_list<QByteArrayView> pieces);
    int writeAll(const QByteArrayView *pieces, qsizetype count);
    int readAll(QByteArray &out);
    // 0 when the open file is a regular file; EISDIR for a folder and EINVAL for anything
    // else (a pipe, a socket, a device). Files that may be something else are opened with
    // O_NONBLOCK, so that a pipe without a writer cannot block the open; this clears it
    // again for the regular file that passed.
    int requireRegularFile();
    int sync();
    int close();

private:
    int m_fd = -1;
    int m_openErrno = 0;
};

} // namespace tandemlark
