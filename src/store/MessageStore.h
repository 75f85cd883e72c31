// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The store of downloaded messages: it ties the incoming file, the index of stored messages
// and the sync before QUIT together, and chooses each message's name. How a file is written,
// found by its bytes or flushed is theirs (IncomingFile, StoredMessages, DurableSync); what
// is downloaded and when it is synced is the session's.

#include "DurableSync.h"
#include "IncomingFile.h"
#include "StoredMessages.h"
#include "files/FileServices.h"
#include "files/InboxFolder.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QFuture>
#include <QString>

#include <memory>
#include <optional>

namespace tandemlark {

// Stores downloaded messages in the inbox folder without ever losing or replacing a file.
//
// Each message goes to a hidden temporary file first (".incoming-XXXXXX", locked while this
// program owns it), written piece by piece as it arrives, and is then moved to its name
// without replacing anything, so a partial ".eml" never appears. A message that is not
// finished (refused, cut off, failed to write) leaves neither a file nor a temporary file.
// While it is written, the inbox's file system keeps a reserve of free space
// (reserveBytes()), so that a message that never ends cannot fill the disk to the last byte.
//
// When "N.eml" is taken the message goes to the first free "N-2.eml", "N-3.eml", ...; when
// any message file of the inbox already holds exactly the same bytes (the same message
// fetched again after a session that broke off before QUIT, perhaps under another number),
// it is dropped. The digest for that check is kept of a message only while it is no larger
// than the largest file known, since a larger one can match none. Files are made durable in
// one batch by startSync() (or syncStored()), which the session runs before QUIT lets the
// server remove the messages: the files stored and the files found to hold a message alike.
// Their writing-back starts on the sync's worker, a group of files at a time (DurableSync),
// so that the batch finds little left to do; a large message also starts some of its own as
// it is written (IncomingFile).
//
// A batch started while an earlier one is still running takes over from it, waiting for at
// most the one fsync that one has in flight (see DurableSync).
class MessageStore {
public:
    // Makes one open file or folder durable; 0 or an errno value. fsync(2) unless a test
    // watches what is synced. Called on a worker thread when the sync runs there.
    using FileSync = DurableSync::FileSync;
    // What a sync made durable, or why it could not.
    using SyncOutcome = DurableSync::Outcome;

    // The free space a message may not take: 1 % of the file system, at most 256 MiB.
    static constexpr qint64 reserveLimit = IncomingFile::reserveLimit;
    static constexpr int reservePercent = IncomingFile::reservePercent;

    explicit MessageStore(InboxFolder inbox);
    ~MessageStore();
    MessageStore(const MessageStore &) = delete;
    MessageStore &operator=(const MessageStore &) = delete;

    // A download session begins: temporary files that no running program owns (left by a
    // run that died while writing) are removed, the inbox is looked at afresh (listed at the
    // first message, which the index then holds with what this session stores), and what
    // earlier sessions left unsynced is synced with this session's files where it still
    // exists.
    void beginSession();

    // Begins a message: its temporary file is created. A message begun before and not
    // finished is dropped.
    FileStatus beginMessage();
    // Appends the next bytes of the message begun. Fails with the system's error, or when the
    // bytes would leave less than the reserve free (reserveReached() then tells so); the
    // message is then dropped.
    FileStatus writeMessage(QByteArrayView bytes);
    // Every byte of the message is written, its final CR LF included: it is stored under
    // number, or dropped when a message file already holds exactly these bytes.
    FileStatus finishMessage(qint16 number);
    // Drops the message begun, if any: nothing of it is left.
    void abandonMessage();
    bool reserveReached() const { return m_reserveReached; }
    // Of the messages finished since beginSession(): stored as new files, and dropped because
    // a file already held their bytes.
    int storedInSession() const { return m_storedInSession; }
    int alreadyHeldInSession() const { return m_alreadyHeldInSession; }
    // Whether the message begun still may hold a known file's bytes, so that its digest is
    // kept; false once it has grown past every file known.
    bool keepsDigest() const { return m_incomingDigest.has_value(); }
    QString inboxPath() const { return m_inbox.InboxPath(); }
    // The reserve of the inbox's file system, for the user's box; 0 when unknown.
    qint64 reserveBytes() const;

    // Flushes everything stored since the last successful sync to disk, folder entries
    // included.
    FileStatus syncStored();
    // The same on a worker thread, so that the window goes on while the disk works; the
    // outcome is taken back with takeSyncOutcome() on this thread. A store syncs one batch at
    // a time: a batch still running is abandoned in favour of the new one, which covers all it
    // would have done. Its destruction abandons the batch under way and waits for the fsync
    // in flight.
    QFuture<SyncOutcome> startSync();
    FileStatus takeSyncOutcome(const SyncOutcome &outcome);

    void setFileSync(FileSync sync) { m_sync.setFileSync(std::move(sync)); }

    static QString fileName(qint16 number, int copy);
    // The names of the hidden temporary files: ".incoming-" and six letters or digits.
    static bool isTemporaryName(QByteArrayView name) { return IncomingFile::isTemporaryName(name); }

private:
    InboxFolder m_inbox;
    StoredMessages m_stored;
    std::unique_ptr<IncomingFile> m_incoming; // the message being written
    qint64 m_incomingSize = 0;
    // Of the bytes written so far, while some file known is at least as large.
    std::optional<QCryptographicHash> m_incomingDigest;
    bool m_reserveReached = false;
    int m_storedInSession = 0;
    int m_alreadyHeldInSession = 0;
    // Declared last, so that its worker is gone, every job having returned, before anything
    // else of the store.
    DurableSync m_sync;
};

} // namespace tandemlark
