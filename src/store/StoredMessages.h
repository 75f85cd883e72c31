// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The index of the inbox's message files by their bytes, for the check that drops a message
// some file already holds. It reads and digests files, and never writes, moves or removes
// one; naming a new message and syncing are the store's (MessageStore, DurableSync).

#include "FileIdentity.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QHash>
#include <QList>
#include <QString>

#include <vector>

namespace tandemlark {

// The inbox's message files ("N.eml", "N-K.eml"), found by their bytes. The folder is listed
// once per session; a file is read (for its digest) only when a message of its size is looked
// for, and at most once while it stays unchanged. Files stored meanwhile come with the digest
// of the bytes they were written from, or, when none was kept, are read like the files listed.
// Looking a message up is thus a hash lookup, whatever the number of files of one size.
//
// The largest size known bounds which messages can match at all: a message that has grown
// past it holds bytes of no file here, so no digest of it needs to be kept.
class StoredMessages {
public:
    // The digest of the files and of the messages they are compared with. BLAKE2b runs at
    // several times the speed of Qt's SHA-256, which would otherwise bound the download of a
    // large message; both resist a crafted collision.
    static constexpr QCryptographicHash::Algorithm digestAlgorithm
        = QCryptographicHash::Blake2b_256;

    explicit StoredMessages(QString folder);

    // The folder is listed afresh at the next lookup.
    void forget();
    // The name of a file that holds exactly the bytes of this size and digest, or empty.
    QString find(qint64 size, const QByteArray &digest);
    // The size of the largest file known, listing the folder if it is not yet; -1 when none.
    qint64 largestSize();
    // A file of size bytes just stored under name; digest empty when none was kept, and the
    // file is then read when a message of its size is looked for.
    void add(
        const QString &name, const FileIdentity &identity, qint64 size, const QByteArray &digest);

    static bool isMessageName(QByteArrayView name);

private:
    struct File {
        QString name;
        FileIdentity identity;
    };

    void list();
    void digestFilesOfSize(qint64 size);
    QString path(const QString &name) const;

    QString m_folder;
    bool m_listed = false;
    qint64 m_largest = -1;
    std::vector<File> m_files;
    QHash<qint64, QList<qsizetype>> m_undigested; // by size, indices into m_files
    QHash<QByteArray, QList<qsizetype>> m_byDigest;
};

} // namespace tandemlark
