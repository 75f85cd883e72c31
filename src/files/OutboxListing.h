// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "FileServices.h"
#include "FolderListing.h"

#include <QByteArrayList>
#include <QString>
#include <QStringList>

namespace tandemlark {

// The outbox listing: the files of one folder whose names end in ".eml" or ".txt", in any
// letter case; regular files only, no hidden ones, as many as the folder holds. The entries
// are read when the folder is set and at no other time, so a file that arrives later is
// listed once the folder is set again.
class OutboxListing {
public:
    static bool isOutboxName(const QString &name);

    // On failure the listing keeps its previous folder and entries.
    FileStatus setPath(const QString &folder);
    // The folder with the entries read of it already (by FolderContents::read with
    // isOutboxName, without error), so that a folder shown and listed at once is read once.
    void setPath(const QString &folder, FolderListing files);

    // A full path without a final "/" except for the root "/".
    const QString &path() const { return m_path; }
    qsizetype count() const { return m_fileNames.size(); }
    // An entry's name for display; bytes of the name that are not UTF-8 show as U+FFFD.
    QString entry(qsizetype index) const { return m_names.value(index); }
    // The full path of an entry as the file system's own bytes, so that every listed file
    // can be opened, whatever the encoding of its name.
    QByteArray entryPath(qsizetype index) const;

    // The full path of "name" in the outbox folder.
    QString OutboxPath(const QString &name) const;

private:
    QString m_path;
    QByteArray m_encodedPath;
    QStringList m_names;
    QByteArrayList m_fileNames;
};

} // namespace tandemlark
