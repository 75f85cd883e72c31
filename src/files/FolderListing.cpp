// SPDX-License-Identifier: GPL-3.0-or-later
#include "FolderListing.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace tandemlark {

namespace {

// Follows symbolic links, so a link to a regular file lists as that file; sockets, pipes,
// devices and dangling links are never mail. The kind the folder's entry gives is taken as
// it is: only a link, or an entry of a file system that does not tell, is looked up, so that
// an outbox of thousands of files costs no stat of each.
bool hasKind(const dirent &entry, const QByteArray &folder, FolderListing::Kind kind)
{
    const unsigned char wanted = kind == FolderListing::Kind::Folders ? DT_DIR : DT_REG;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return entry.d_type == wanted;
    struct stat info { };
    if (::stat(joinPath(folder, QByteArray(entry.d_name)).constData(), &info) != 0)
        return false;
    return kind == FolderListing::Kind::Folders ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

struct Entry {
    QString name;
    QByteArray fileName;
};

bool inListingOrder(const Entry &a, const Entry &b)
{
    if (const int folded = a.name.compare(b.name, Qt::CaseInsensitive))
        return folded < 0;
    if (const int exact = a.name.compare(b.name))
        return exact < 0;
    return a.fileName < b.fileName;
}

} // namespace

QString joinPath(const QString &parent, const QString &name)
{
    return parent.endsWith(u'/') ? parent + name : parent + u'/' + name;
}

QByteArray joinPath(const QByteArray &parent, const QByteArray &name)
{
    return parent.endsWith('/') ? parent + name : parent + '/' + name;
}

FolderListing FolderListing::read(
    const QString &folder, Kind kind, const std::function<bool(const QString &)> &accept)
{
    FolderListing result;
    const QByteArray encodedFolder = QFile::encodeName(folder);
    DIR *dir = ::opendir(encodedFolder.constData());
    if (!dir) {
        result.error = FileError::fromErrno(errno, folder);
        return result;
    }
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                result.error = FileError::fromErrno(errno, folder);
            break;
        }
        if (entry->d_name[0] == '.')
            continue;
        const QByteArray fileName(entry->d_name);
        QString name = QFile::decodeName(fileName);
        if (accept(name) && hasKind(*entry, encodedFolder, kind))
            entries.push_back({ std::move(name), fileName });
    }
    ::closedir(dir);
    if (result.error)
        return result;
    std::sort(entries.begin(), entries.end(), inListingOrder);
    result.names.reserve(qsizetype(entries.size()));
    result.fileNames.reserve(qsizetype(entries.size()));
    for (Entry &entry : entries) {
        result.names.push_back(std::move(entry.name));
        result.fileNames.push_back(std::move(entry.fileName));
    }
    return result;
}

} // namespace tandemlark
