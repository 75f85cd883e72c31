// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The hidden temporary file a downloaded message is written to before it has a name: made
// and locked, written piece by piece while a reserve of free space is kept, then moved to a
// name without replacing anything, or else removed; and the clean-up of those that a run
// which died left behind. It does not choose the name, look for a file with the same bytes
// or make anything durable: that is the store's (MessageStore, StoredMessages, DurableSync).

#include "FileIdentity.h"
#include "files/FileServices.h"
#include "files/PosixFile.h"
#include "files/WritebackPacer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace tandemlark {

class InboxFolder;

// A message on its way to its name: a hidden temporary file in the inbox, written piece by
// piece, locked with flock(2) for as long as this object lives, so that the clean-up of
// another run (which removes only the temporary files whose lock it can take) leaves it alone.
// Removed when the object goes, unless it was moved to its name.
//
// Threads: made (create()) on the store's thread; then written and closed on the store's write
// worker (append(), close(), reserveReached(), identity() once closed); then named or
// discarded on the store's thread again (moveToName(), discard(), path()), which learns of
// the worker's calls through the write queue's acquire of done(). discard() may be called
// while a write is under way: it touches the name alone, which the writes never read.
class IncomingFile {
public:
    // The free space a message may not take: 1 % of the file system, at most 256 MiB.
    static constexpr qint64 reserveLimit = qint64(256) * 1024 * 1024;
    static constexpr int reservePercent = 1;

    IncomingFile() = default;
    IncomingFile(const IncomingFile &) = delete;
    IncomingFile &operator=(const IncomingFile &) = delete;
    ~IncomingFile();

    FileStatus create(const InboxFolder &inbox);
    // Fails with the system's error, or when the bytes would leave less than the reserve
    // free (reserveReached() then tells so).
    FileStatus append(QByteArrayView bytes);
    // The same for several pieces, in order, in as few writes as the system takes.
    FileStatus append(const std::vector<QByteArrayView> &pieces);
    // The message is complete: the written descriptor is closed, its close checked.
    FileStatus close();
    // Moves the closed file to path without replacing a file there: 0, EEXIST when the name
    // is taken, or another errno value. Once moved, the file stays when this object goes.
    int moveToName(const QString &path);
    // The message is dropped: its temporary file is removed now, while its lock is still held;
    // writes still under way go to a file without a name.
    void discard();

    const QString &path() const { return m_path; }
    // The file as it was closed.
    const FileIdentity &identity() const { return m_identity; }
    bool reserveReached() const { return m_reserveReached; }

    // The names of the hidden temporary files: ".incoming-" and six letters or digits.
    static bool isTemporaryName(QByteArrayView name);
    // Removes the temporary files in the folder at folderPath that no running program owns.
    static void removeAbandoned(const QString &folderPath);
    // The reserve of the file system that holds path; 0 when unknown.
    static qint64 reserveOf(const QString &path);

private:
    static bool lock(int fd, const QByteArray &path);
    int keepReserve(qint64 size);

    QString m_path;
    QString m_inboxPath;
    FileIdentity m_identity;
    PosixFile m_file;
    PosixFile m_lock;
    qint64 m_written = 0;
    WritebackPacer m_writeback;
    qint64 m_budget = -1; // bytes that may still be written; asked for at the first write
    qint64 m_askedAt = 0;
    bool m_reserveReached = false;
};

} // namespace tandemlark
