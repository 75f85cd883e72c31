#pragma once

#include "FileServices.h"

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

    // A full path without a final "/" except for the root "/".
    const QString &path() const { return m_path; }
    qsizetype count() const { return m_entries.size(); }
    QString entry(qsizetype index) const { return m_entries.value(index); }

    // The full path of "name" in the outbox folder.
    QString OutboxPath(const QString &name) const;

private:
    QString m_path;
    QStringList m_entries;
};

} // namespace tandemlark
