// SPDX-License-Identifier: GPL-3.0-or-later
#include "DurableSync.h"

#include "files/PosixFile.h"

#include <QPromise>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tandemlark {

DurableSync::DurableSync(QString folder)
    : m_folder(std::move(folder))
    , m_fileSync([](int descriptor) { return ::fsync(descriptor) == 0 ? 0 : errno; })
{
    m_worker.setMaxThreadCount(1);
}

// The session that would have sent QUIT is gone: what the sync under way has in flight is
// all there is to wait for.
DurableSync::~DurableSync()
{
    if (m_latestSync)
        m_latestSync->cancel();
}

void DurableSync::beginSession()
{
    for (Unsynced &file : m_unsynced)
        file.ofThisSession = false;
}

void DurableSync::awaitSync(const QString &path)
{
    m_writebackDue.push_back(path);
    if (m_writebackDue.size() >= writebackGroup) {
        // Ahead of any later batch on the one worker; it only starts writing, so a batch
        // behind it waits for no more than the requests it queues.
        m_worker.start([paths = std::exchange(m_writebackDue, {})] { startWriteback(paths); });
    }
    const quint64 awaited = ++m_awaits;
    const auto known = m_unsyncedIndex.constFind(path);
    if (known != m_unsyncedIndex.cend()) {
        m_unsynced[*known].ofThisSession = true;
        m_unsynced[*known].awaited = awaited;
        return;
    }
    m_unsyncedIndex.insert(path, m_unsynced.size());
    m_unsynced.push_back({ path, true, awaited });
}

DurableSync::Batch DurableSync::makeBatch(std::shared_ptr<SyncCancellation> cancellation) const
{
    return { m_unsynced, m_folder, m_fileSync, m_durable, std::move(cancellation) };
}

// The files first, then the folder that names them. On a journalling file system the first
// fsync commits the names of the whole batch, so the others cost little more than their own
// data. Touches nothing but the batch (its copies, and the ledger and cancellation, which are
// made for any thread), so that it can run on any thread.
//
// An abandoned batch stops before its next file, and before the folder: the batch that took
// over flushes the folder itself, after every name it covers is in place, so a folder flushed
// by an abandoned batch counts for nothing.
DurableSync::Outcome DurableSync::run(const Batch &batch)
{
    Outcome outcome;
    if (batch.files.isEmpty())
        return outcome;
    const auto abandoned = [&] {
        outcome.abandoned = batch.cancellation->isCancelled();
        return outcome.abandoned;
    };
    if (abandoned())
        return outcome;
    // This batch holds every file that still awaits a sync; what the ledger knows of any
    // other is of no more use.
    QList<QString> paths;
    paths.reserve(batch.files.size());
    for (const Unsynced &file : batch.files)
        paths.push_back(file.path);
    batch.durable->keepOnly(paths);
    for (const Unsynced &file : batch.files) {
        if (abandoned())
            return outcome;
        PosixFile opened(file.path, O_RDONLY | O_CLOEXEC);
        if (!opened.isOpen()) {
            // A file that an earlier session left and the user has removed or moved since
            // holds nothing the server is about to delete; a file of this session does.
            if (!file.ofThisSession && opened.openErrno() == ENOENT)
                continue;
            outcome.error = FileError::fromErrno(opened.openErrno(), file.path);
            return outcome;
        }
        if (FileStatus error = syncFile(batch, file.path, opened.descriptor())) {
            outcome.error = std::move(error);
            return outcome;
        }
    }
    if (abandoned())
        return outcome;
    PosixFile folder(batch.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder.isOpen()) {
        outcome.error = FileError::fromErrno(folder.openErrno(), batch.folder);
        return outcome;
    }
    if (const int err = batch.fileSync(folder.descriptor())) {
        outcome.error = FileError::fromErrno(err, batch.folder);
        return outcome;
    }
    outcome.synced.reserve(batch.files.size());
    for (const Unsynced &file : batch.files)
        outcome.synced.push_back(file.awaited);
    return outcome;
}

// A file that the ledger shows flushed as it still is needs no fsync: an abandoned batch
// flushed it. One whose fsync returns is recorded as it was when the fsync began, so that a
// change made meanwhile leaves it to be flushed again.
FileStatus DurableSync::syncFile(const Batch &batch, const QString &path, int descriptor)
{
    struct stat info { };
    const bool known = ::fstat(descriptor, &info) == 0;
    const DurabilityLedger::Version version
        = known ? DurabilityLedger::Version::of(info) : DurabilityLedger::Version {};
    if (known && batch.durable->holds(path, version))
        return std::nullopt;
    if (const int err = batch.fileSync(descriptor))
        return FileError::fromErrno(err, path);
    if (known)
        batch.durable->record(path, version);
    return std::nullopt;
}

// Starts the system writing the files back, without waiting for it; what is durable is the
// sync's to say. A file that cannot be opened is left to the sync, which reports it.
void DurableSync::startWriteback(const QList<QString> &paths)
{
    for (const QString &path : paths) {
        const PosixFile file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file.isOpen())
            ::sync_file_range(file.descriptor(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

QFuture<DurableSync::Outcome> DurableSync::start()
{
    // What is left of the files is written back by the batch itself.
    m_writebackDue.clear();
    // The batch under way, if any, stops before its next fsync; this one covers its files.
    if (m_latestSync)
        m_latestSync->cancel();
    m_latestSync = std::make_shared<SyncCancellation>();
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    // Started here, not on the worker: a future that is not yet running has no result to wait
    // for, and syncStored() would read one that is not there.
    promise->start();
    m_worker.start([promise, batch = makeBatch(m_latestSync)] {
        promise->addResult(run(batch));
        promise->finish();
    });
    return future;
}

// Files stored while the batch was synced await the next one, and so does a file awaited
// again since (found anew, or stored anew under the same name): the batch may not have seen
// it as it is now.
FileStatus DurableSync::takeOutcome(const Outcome &outcome)
{
    if (outcome.error)
        return outcome.error;
    // Fulfils nothing: never a reason for QUIT.
    if (outcome.abandoned)
        return FileError::fromErrno(ECANCELED, m_folder);
    const QSet<quint64> fulfilled(outcome.synced.cbegin(), outcome.synced.cend());
    m_unsynced.removeIf(
        [&fulfilled](const Unsynced &file) { return fulfilled.contains(file.awaited); });
    m_unsyncedIndex.clear();
    for (qsizetype index = 0; index < m_unsynced.size(); ++index)
        m_unsyncedIndex.insert(m_unsynced[index].path, index);
    return std::nullopt;
}

} // namespace tandemlark
