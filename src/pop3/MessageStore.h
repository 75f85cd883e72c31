#pragma once

#include "window/FileServices.h"
#include "window/InboxFolder.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <sys/types.h>
#include <vector>

namespace tandemlark {

// What tells a file apart from its earlier self: a file whose identity is unchanged still
// holds the bytes it held when it was read.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;

    bool operator==(const FileIdentity &) const = default;
};

// The inbox's message files ("N.eml", "N-K.eml"), found by their bytes. The folder is listed
// once per session; a file is read (for its SHA-256 digest) only when a message of its size
// is looked for, and at most once while it stays unchanged. Files stored meanwhile come with
// the digest of the bytes they were written from. Looking a message up is thus a hash lookup,
// whatever the number of files of one size.
class StoredMessages {
public:
    explicit StoredMessages(QString folder);

    // The folder is listed afresh at the next lookup.
    void forget();
    // The name of a file that holds exactly the bytes of this size and digest, or empty.
    QString find(qint64 size, const QByteArray &digest);
    // A file just stored under name.
    void add(const QString &name, const FileIdentity &identity, const QByteArray &digest);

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
    std::vector<File> m_files;
    QHash<qint64, QList<qsizetype>> m_undigested; // by size, indices into m_files
    QHash<QByteArray, QList<qsizetype>> m_byDigest;
};

// Stores downloaded messages in the inbox folder without ever losing or replacing a file.
//
// Each message goes to a hidden temporary file first (".incoming-XXXXXX", locked while this
// program owns it) and is then moved to its name without replacing anything, so a partial
// ".eml" never appears. When "N.eml" is taken the message goes to the first free "N-2.eml",
// "N-3.eml", ...; when any message file of the inbox already holds exactly the same bytes
// (the same message fetched again after a session that broke off before QUIT, perhaps under
// another number), nothing is written. Files are made durable in one batch by syncStored(),
// which the session calls before QUIT lets the server remove the messages: the files stored
// and the files found to hold a message alike. Their writing-back starts as soon as each is
// written, so the batch finds little left to do.
class MessageStore {
public:
    // Makes one open file or folder durable; 0 or an errno value. fsync(2) unless a test
    // watches what is synced.
    using FileSync = std::function<int(int descriptor)>;

    explicit MessageStore(InboxFolder inbox);

    // A download session begins: temporary files that no running program owns (left by a
    // run that died while writing) are removed, the inbox is looked at afresh, and what
    // earlier sessions left unsynced is synced with this session's files where it still
    // exists.
    void beginSession();

    // Stores message (without its final CR LF, which the file gets) under number.
    FileStatus store(qint16 number, QByteArrayView message);

    // Flushes everything stored since the last call to disk, folder entries included.
    FileStatus syncStored();

    void setFileSync(FileSync sync) { m_fileSync = std::move(sync); }

    static QString fileName(qint16 number, int copy);
    // The names of the hidden temporary files: ".incoming-" and six letters or digits.
    static bool isTemporaryName(QByteArrayView name);

private:
    struct Unsynced {
        QString path;
        bool ofThisSession = true;
    };

    void removeAbandonedTemporaryFiles() const;
    void awaitSync(const QString &path);

    InboxFolder m_inbox;
    FileSync m_fileSync;
    StoredMessages m_stored;
    QList<Unsynced> m_unsynced; // stored or found since the last successful syncStored()
    QHash<QString, qsizetype> m_unsyncedIndex;
};

// Removes the "." that the server added in front of every line that begins with one
// (RFC 1939, section 3), in place; returns the new size. data holds whole lines, each ended
// by CR LF; a line begins at the start of data or after a CR LF, never after a bare LF.
// Working in place keeps a large message from being held twice.
qsizetype unstuffDots(char *data, qsizetype size);

} // namespace tandemlark
