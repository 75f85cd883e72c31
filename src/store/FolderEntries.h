// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reads the names in the inbox folder with opendir(3), so that the listing and the files
// opened from it (by openat and fstatat on the same descriptor) see one folder, and names
// reach the caller as the bytes the file system holds. It decides nothing about the names:
// the caller says which to keep.

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>

#include <dirent.h>
#include <memory>
#include <vector>

namespace tandemlark {

struct FolderCloser {
    void operator()(DIR *folder) const { ::closedir(folder); }
};
using OpenFolder = std::unique_ptr<DIR, FolderCloser>;

inline OpenFolder openFolder(const QString &path)
{
    return OpenFolder(::opendir(QFile::encodeName(path).constData()));
}

// The names of an open folder's entries that pass keep.
template <typename Keep> std::vector<QByteArray> namesIn(DIR *folder, Keep keep)
{
    std::vector<QByteArray> names;
    while (const dirent *entry = ::readdir(folder)) {
        const QByteArrayView name(entry->d_name);
        if (keep(name))
            names.emplace_back(name.toByteArray());
    }
    return names;
}

} // namespace tandemlark
