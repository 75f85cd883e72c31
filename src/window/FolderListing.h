#pragma once

#include "FileServices.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace tandemlark {

// Reads the names in one folder that a filter accepts, in the program's listing order.
// Hidden entries (names that begin with ".") are never listed.
//
// Listing order: names compared case-insensitively by Unicode code point after case
// folding, and names that differ only in case by exact code point; so "a.EML" comes before
// "B.eml", whatever the user's locale.
struct FolderListing {
    enum class Kind { RegularFiles, Folders };

    QStringList names;
    FileStatus error;

    static FolderListing read(
        const QString &folder, Kind kind, const std::function<bool(const QString &)> &accept);
    static bool listingOrder(const QString &a, const QString &b);
};

// "parent" joined with "name": no doubled separator when parent is the root "/".
QString joinPath(const QString &parent, const QString &name);

} // namespace tandemlark
