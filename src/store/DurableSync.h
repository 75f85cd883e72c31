// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The sync before QUIT: the list of files that must be durable before the server may remove
// their messages, and the batches that flush them (the files, then the folder that names
// them) on a worker thread of their own, a newer batch taking over from one still running.
// It does not store, name or look for messages, and it does not decide when to sync: the
// store tells it what awaits a sync, and the session asks for the sync before QUIT.

#include "DurabilityLedger.h"
#include "files/FileServices.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>

namespace tandemlark {

// The files stored or found since the last successful sync, made durable in one batch.
//
// A batch started while an earlier one is still running takes over from it: the earlier one
// stops before its next file, and the new one, which holds every file still awaiting a sync,
// passes over those the earlier one had already flushed (see DurabilityLedger). The new
// batch thus waits for at most the one fsync the earlier one had in flight, not for its list.
class DurableSync {
public:
    // Makes one open file or folder durable; 0 or an errno value. fsync(2) unless a test
    // watches what is synced. Called on the worker thread.
    using FileSync = std::function<int(int descriptor)>;

    // What a sync made durable, or why it could not.
    struct Outcome {
        QList<quint64> synced; // the awaits (Unsynced::awaited) it fulfilled, on success
        FileStatus error;
        bool abandoned = false; // a newer batch took over before this one was done
    };

    // The files are in folder, which is flushed after them.
    explicit DurableSync(QString folder);
    ~DurableSync();
    DurableSync(const DurableSync &) = delete;
    DurableSync &operator=(const DurableSync &) = delete;

    // A download session begins: every file that awaits a sync now is an earlier session's,
    // passed over when it no longer exists.
    void beginSession();
    // The file at path, stored or found by this session, must be durable before QUIT. Every
    // writebackGroup files awaited, the worker starts their writing-back, so that the disk
    // works while the download goes on and the sync before QUIT finds little left to do.
    void awaitSync(const QString &path);
    static constexpr qsizetype writebackGroup = 32;
    // Starts a batch of every file that awaits a sync on the worker, abandoning the batch
    // under way; its outcome is taken back with takeOutcome() on this thread.
    QFuture<Outcome> start();
    FileStatus takeOutcome(const Outcome &outcome);

    void setFileSync(FileSync sync) { m_fileSync = std::move(sync); }

private:
    struct Unsynced {
        QString path;
        bool ofThisSession = true;
        // Which await of the path this is, unique in the store's life: an outcome fulfils
        // only the awaits its batch covered, not one made of the same path since.
        quint64 awaited = 0;
    };

    // What one sync job owns: copies made on this thread when it is started, and the shared
    // ledger and cancellation, which are safe to touch from any thread.
    struct Batch {
        QList<Unsynced> files;
        QString folder;
        FileSync fileSync;
        std::shared_ptr<DurabilityLedger> durable;
        std::shared_ptr<SyncCancellation> cancellation;
    };

    Batch makeBatch(std::shared_ptr<SyncCancellation> cancellation) const;
    static Outcome run(const Batch &batch);
    static FileStatus syncFile(const Batch &batch, const QString &path, int descriptor);
    static void startWriteback(const QList<QString> &paths);

    // Threads: this object lives on the window's thread, and everything below belongs to that
    // thread alone, but for what a sync job is given. A job gets copies (the list of files, the
    // folder's path, the sync function; Qt's implicitly shared copies are safe to read on
    // another thread while this one goes on), the ledger, which guards itself, and its
    // cancellation, an atomic flag. It hands back nothing but its outcome, through the future.
    // Nothing on this thread ever waits for a job, but MessageStore::syncStored(), which is
    // meant to.
    QString m_folder;
    FileSync m_fileSync;
    QList<Unsynced> m_unsynced; // stored or found since the last successful sync
    QHash<QString, qsizetype> m_unsyncedIndex;
    quint64 m_awaits = 0; // awaits made so far
    QList<QString> m_writebackDue; // awaited since the last writeback was started
    // The files flushed so far, as they were; shared with the sync jobs.
    const std::shared_ptr<DurabilityLedger> m_durable = std::make_shared<DurabilityLedger>();
    std::shared_ptr<SyncCancellation> m_latestSync; // the cancellation of the last batch started
    // One worker, so that batches never overlap: a batch that takes over waits for the one
    // it abandoned to return, which that one does before its next fsync. Declared last, so
    // that it is gone, every job having returned, before anything a job was started from.
    QThreadPool m_worker;
};

} // namespace tandemlark
