// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>

namespace tandemlark {

// The files that the syncs before QUIT have made durable, each as it was when its fsync ran.
//
// A Get Mail that comes while an earlier session's sync is still running abandons that sync;
// the new session's sync covers the earlier session's files as well as its own. What the
// abandoned sync had already flushed need not be flushed again: each sync records a file
// here as soon as its fsync has returned, and a later sync passes over a file that is still
// exactly what was recorded. A file replaced, renamed onto or written to since then is not
// what was recorded (its inode, size, modification or change time differ) and is flushed
// again. The record says nothing about the folder: every sync flushes the folder itself,
// after its files, once every name it covers is in place.
//
// Ownership and threads: the store and each sync job it starts share the ledger (by
// std::shared_ptr, so it outlives whichever lets go last). Only sync jobs read or write it;
// they run on the store's single sync worker, one after another, but every access takes
// m_mutex anyway, held for one hash lookup or update and never across an fsync or any other
// system call, so that no thread can ever wait on another's disk through it. The window's
// thread never takes the mutex.
class DurabilityLedger {
public:
    // What distinguishes a file from its earlier self.
    struct Version {
        dev_t device = 0;
        ino_t inode = 0;
        qint64 size = -1;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;

        bool operator==(const Version &) const = default;
        static Version of(const struct stat &info);
    };

    // The file at path, which now is version, was made durable as it is.
    bool holds(const QString &path, const Version &version) const;
    // The fsync of the file at path, which was version when the fsync began, has returned.
    void record(const QString &path, const Version &version);
    // Forgets every file but these: what no sync awaits any more needs no record.
    void keepOnly(const QList<QString> &paths);

private:
    mutable std::mutex m_mutex;
    QHash<QString, Version> m_durable; // guarded by m_mutex
};

// Tells a sync job that it has been abandoned: a newer sync covers everything it would do.
// Set on the window's thread, read by the job between two files; the job stops before its
// next fsync, so what it has in flight (one fsync at most) is all a newer job waits for.
// Nothing is published through the flag, so relaxed order would do; the default is kept for
// plain reasoning.
class SyncCancellation {
public:
    void cancel() { m_cancelled.store(true); }
    bool isCancelled() const { return m_cancelled.load(); }

private:
    std::atomic<bool> m_cancelled { false };
};

} // namespace tandemlark
