// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "FileServices.h"

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <functional>

namespace tandemlark {

// Reads the names in one folder that a filter accepts, in the program's listing order.
// Hidden entries (names that begin with ".") are never listed.
//
// Each name is kept as the bytes the file system gives, so that every listed file can be
// opened again whatever its name's encoding, and decoded (as UTF-8) only for display and
// for the filter; bytes that are not UTF-8 decode to U+FFFD.
//
// Listing order: decoded names compared case-insensitively by Unicode code point after case
// folding, names that differ only in case by exact code point, and names that decode alike
// by their bytes; so "a.EML" comes before "B.eml", whatever the user's locale, and the order
// never depends on the order in which the folder returns its entries.
struct FolderListing {
    enum class Kind { RegularFiles, Folders };

    QStringList names; // decoded, for display
    QByteArrayList fileNames; // the same entries, in the same order, as the file system's bytes
    FileStatus error;

    static FolderListing read(
        const QString &folder, Kind kind, const std::function<bool(const QString &)> &accept);
};

// A folder's subfolders and the regular files that acceptFile accepts, from one reading of the
// folder: each the same as FolderListing::read would give, error included.
struct FolderContents {
    FolderListing folders;
    FolderListing files;

    static FolderContents read(
        const QString &folder, const std::function<bool(const QString &)> &acceptFile);
};

// "parent" joined with "name": no doubled separator when parent is the root "/".
QString joinPath(const QString &parent, const QString &name);
QByteArray joinPath(const QByteArray &parent, const QByteArray &name);

} // namespace tandemlark
