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
#include "files/WriteQueue.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QFuture>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
//
// The bytes are written, and the file closed, on a worker of the store's own (WriteQueue), so
// that the window's thread never waits for the disk nor is throttled for the dirty pages the
// writes make; a piece given as a QByteArray is shared with the worker, not copied. What the
// worker still has to write is bounded by the caller: writesBacklogged() tells it to stop
// taking data until writesProgressed is called. A message is named, counted stored and handed
// to the sync on this thread only once its every byte is written and its file closed
// (startFinish(), takeFinished()); a write that fails is told by writeFailure() and the
// message dropped, as a refused write is.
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
    // Appends the next bytes of the message begun, on the worker: bytes that lie within shared
    // are handed over as a part of it, without a copy; others are copied. Fails with the
    // system's error of an earlier write, or when the bytes would leave less than the reserve
    // free (reserveReached() then tells so); the message is then dropped. A failure of these
    // bytes' own write comes later, with writeFailure().
    FileStatus writeMessage(QByteArrayView bytes);
    FileStatus writeMessage(const QByteArray &shared, QByteArrayView bytes);
    // The pieces written go to the worker together, as one write, once they add up to this
    // much, and before a message is finished: the worker is woken once for each such batch,
    // not for every piece.
    static constexpr qint64 pieceBatchBytes = 256 * 1024;
    // A write of the message begun that failed, once the worker has told of it; the message is
    // then dropped, as writeMessage() drops it.
    FileStatus writeFailure();
    // Every byte of the message is written, its final CR LF included: once the worker has
    // written and closed it, it is stored under number, or dropped when a message file already
    // holds exactly these bytes. The outcome comes with takeFinished().
    void startFinish(qint16 number);
    bool isFinishing() const { return m_finish.has_value(); }
    // The outcome of startFinish() once the worker is done with the file (the message is then
    // named here); none while it is still writing.
    std::optional<FileStatus> takeFinished();
    // startFinish() and the wait for its outcome; for tests, which have no event loop turning.
    FileStatus finishMessage(qint16 number);
    // The worker has this much or more still to write: the caller stops taking data.
    static constexpr qint64 backlogLimit = 4 * 1024 * 1024;
    bool writesBacklogged() const { return writesBacklog() >= backlogLimit; }
    qint64 writesBacklog() const { return m_writes.backlog() + m_batch.bytes; }
    // Called on this thread, from its event loop, whenever the worker has written some of what
    // it was given: a finish may be done, a failure known, the backlog shorter.
    void setWritesProgressed(std::function<void()> handler)
    {
        m_writesProgressed = std::move(handler);
    }
    // Hands the pieces batched to the worker, waits for every write queued and tells of it at
    // once, until nothing more is queued; for tests that drive the session without an event
    // loop, each of whose events then ends with what it gave the store written.
    void settleWrites();
    // The worker's queue; for tests that look at where the writes are made.
    const WriteQueue &writeQueue() const { return m_writes; }
    // Called on the worker before each piece is written: 0, or the errno value the write then
    // fails with. For tests that play a slow or failing disk; none by default.
    using WriteGate = std::function<int(qint64 bytes)>;
    void setWriteGate(WriteGate gate) { m_writeGate = std::move(gate); }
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
    // The message being written, shared with the worker's jobs: the file is the jobs' until
    // the close has been done (see IncomingFile), the outcome of the writes theirs to set.
    struct Incoming {
        IncomingFile file;
        std::atomic<bool> dropped { false }; // set on this thread: the jobs write no more
        std::atomic<bool> failed { false }; // set by a job once error is
        FileStatus error; // written by the job that failed, read once failed is seen
        bool reserveReached = false; // the same
    };
    // Pieces of the message begun, not yet handed to the worker.
    struct Batch {
        QList<QByteArray> owners; // keep the pieces' bytes alive
        std::vector<QByteArrayView> pieces;
        qint64 bytes = 0;
    };
    struct Finish {
        qint16 number = 0;
        quint64 ticket = 0; // of the close
        qint64 size = 0;
        QByteArray digest;
    };

    void submitWrites();
    FileStatus name(const Finish &finish, IncomingFile &incoming);
    void writesProgressed();

    InboxFolder m_inbox;
    StoredMessages m_stored;
    std::shared_ptr<Incoming> m_incoming; // the message being written
    Batch m_batch;
    std::optional<Finish> m_finish;
    std::shared_ptr<Incoming> m_finishing; // its file, until it is named
    qint64 m_incomingSize = 0;
    // Of the bytes written so far, while some file known is at least as large.
    std::optional<QCryptographicHash> m_incomingDigest;
    bool m_reserveReached = false;
    int m_storedInSession = 0;
    int m_alreadyHeldInSession = 0;
    std::function<void()> m_writesProgressed;
    WriteGate m_writeGate;
    // Declared last, so that their workers are gone, every job having returned, before
    // anything else of the store.
    DurableSync m_sync;
    WriteQueue m_writes;
};

} // namespace tandemlark
