// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tandemlark {

// A failed file operation: a number and the platform's own description of it.
// Numbers are the system's errno values, except that a missing file or folder on the
// path is always reported as PathNotFound, the one number that callers test for.
struct FileError {
    static constexpr int PathNotFound = 76;

    int number = 0;
    // What the user is shown: the file or folder concerned, where known, then the
    // platform's description ("/home/u/Inbox: No such file or directory").
    QString description;

    bool isPathNotFound() const { return number == PathNotFound; }
    static FileError fromErrno(int errnoValue, const QString &path = {});
};

// std::nullopt on success.
using FileStatus = std::optional<FileError>;

struct FileContents {
    QByteArray bytes;
    FileStatus error;
};

// The handful of file operations the program uses. Text goes to and comes from files as
// bytes, unchanged: no encoding and no line-end translation. Every file is opened and
// closed within one call.
namespace FileServices {

// The folder that holds the program, without a final "/" except for the root "/".
QString applicationFolder();

FileStatus makeFolder(const QString &path);

// Creates or replaces the file; it then holds text followed by CR LF. The text goes into a
// new file beside it that is then renamed over the name, so a symbolic link of that name is
// replaced and its target left alone. Where the folder takes no new file, an existing regular
// file is written in place instead (a symbolic link there is refused). A regular file that may
// not be written is refused.
FileStatus writeTextFile(const QString &path, const QByteArray &text);

// Creates the file when missing and adds text followed by CR LF at its end. Only a regular
// file is appended to: a symbolic link, a pipe or a device in its place is a failure.
FileStatus appendTextFile(const QString &path, const QByteArray &text);

// Reads a regular file whole; a folder, pipe, socket or device is a failure, and opening
// one never waits. Symbolic links are followed.
FileContents readWholeFile(const QString &path);
// The same for a path given as the file system's own bytes.
FileContents readWholeFile(const QByteArray &path);

} // namespace FileServices

} // namespace tandemlark
