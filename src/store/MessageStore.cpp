// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageStore.h"

#include <QFile>

#include <cerrno>
#include <memory>
#include <sys/stat.h>

#include <utility>

namespace tandemlark {

namespace {

// Bounds the search for a free name; a folder holding this many copies of one number is
// better reported than searched further.
constexpr int maximumCopies = 10'000;

bool exists(const QString &path)
{
    struct stat info { };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

MessageStore::MessageStore(InboxFolder inbox)
    : m_inbox(std::move(inbox))
    , m_stored(m_inbox.InboxPath())
    , m_sync(m_inbox.InboxPath())
{
    QObject::connect(&m_writes, &WriteQueue::progressed, &m_writes, [this] { writesProgressed(); });
}

// The worker finishes what it was given (the writes of a message dropped pass over), and the
// message under way, unnamed, is removed with it.
MessageStore::~MessageStore()
{
    abandonMessage();
}

QString MessageStore::fileName(qint16 number, int copy)
{
    return copy <= 1 ? QStringLiteral("%1.eml").arg(number)
                     : QStringLiteral("%1-%2.eml").arg(number).arg(copy);
}

void MessageStore::beginSession()
{
    IncomingFile::removeAbandoned(m_inbox.InboxPath());
    m_stored.forget();
    m_sync.beginSession();
    m_storedInSession = 0;
    m_alreadyHeldInSession = 0;
}

FileStatus MessageStore::beginMessage()
{
    abandonMessage();
    auto incoming = std::make_shared<Incoming>();
    if (FileStatus error = incoming->file.create(m_inbox))
        return error;
    m_incoming = std::move(incoming);
    m_incomingSize = 0;
    m_incomingDigest.reset();
    if (m_stored.largestSize() >= 0)
        m_incomingDigest.emplace(StoredMessages::digestAlgorithm);
    return std::nullopt;
}

FileStatus MessageStore::writeMessage(QByteArrayView bytes)
{
    return writeMessage(QByteArray(), bytes);
}

// A part of shared is handed over with shared itself, which keeps its buffer alive while the
// worker writes from it; a buffer that is shared is never written to (Qt copies on write).
FileStatus MessageStore::writeMessage(const QByteArray &shared, QByteArrayView bytes)
{
    if (!m_incoming)
        return FileError::fromErrno(EBADF, m_inbox.InboxPath());
    if (FileStatus error = writeFailure())
        return error;
    const char *const begin = shared.constData();
    const bool within = !shared.isEmpty() && bytes.data() >= begin
        && bytes.data() + bytes.size() <= begin + shared.size();
    if (within) {
        if (m_batch.owners.isEmpty() || m_batch.owners.last().constData() != begin)
            m_batch.owners.push_back(shared);
        m_batch.pieces.push_back(bytes);
    } else {
        m_batch.owners.push_back(bytes.toByteArray());
        m_batch.pieces.push_back(m_batch.owners.last());
    }
    m_batch.bytes += bytes.size();
    if (m_batch.bytes >= pieceBatchBytes || m_batch.pieces.size() >= 512)
        submitWrites();
    m_incomingSize += bytes.size();
    if (m_incomingDigest) {
        // Grown past every file known: no file holds these bytes.
        if (m_incomingSize > m_stored.largestSize())
            m_incomingDigest.reset();
        else
            m_incomingDigest->addData(bytes);
    }
    return std::nullopt;
}

void MessageStore::submitWrites()
{
    if (!m_incoming || m_batch.pieces.empty())
        return;
    Batch batch = std::exchange(m_batch, {});
    const qint64 bytes = batch.bytes;
    m_writes.queue(bytes,
        [incoming = m_incoming, batch = std::move(batch), gate = m_writeGate,
            inbox = m_inbox.InboxPath()] {
            if (incoming->dropped.load(std::memory_order_relaxed)
                || incoming->failed.load(std::memory_order_relaxed))
                return;
            FileStatus error;
            if (const int err = gate ? gate(batch.bytes) : 0)
                error = FileError::fromErrno(err, inbox);
            else
                error = incoming->file.append(batch.pieces);
            if (error) {
                incoming->error = std::move(error);
                incoming->reserveReached = incoming->file.reserveReached();
                incoming->failed.store(true, std::memory_order_release);
            }
        });
}

FileStatus MessageStore::writeFailure()
{
    if (!m_incoming || !m_incoming->failed.load(std::memory_order_acquire))
        return std::nullopt;
    const FileStatus error = m_incoming->error;
    const bool reserveReached = m_incoming->reserveReached;
    abandonMessage();
    m_reserveReached = reserveReached;
    return error;
}

void MessageStore::abandonMessage()
{
    m_batch = {};
    for (std::shared_ptr<Incoming> *incoming : { &m_incoming, &m_finishing }) {
        if (!*incoming)
            continue;
        (*incoming)->dropped.store(true, std::memory_order_relaxed);
        (*incoming)->file.discard();
        incoming->reset(); // the worker's jobs let go of it last
    }
    m_finish.reset();
    m_incomingDigest.reset();
    m_reserveReached = false;
}

qint64 MessageStore::reserveBytes() const
{
    return IncomingFile::reserveOf(m_inbox.InboxPath());
}

void MessageStore::startFinish(qint16 number)
{
    if (!m_incoming) {
        m_finish = Finish { number, 0, -1, {} }; // told as a failure by takeFinished()
        return;
    }
    submitWrites();
    m_finishing = std::move(m_incoming);
    Finish finish { number, 0, m_incomingSize,
        m_incomingDigest ? m_incomingDigest->result() : QByteArray() };
    m_incomingDigest.reset();
    finish.ticket = m_writes.queue(0, [incoming = m_finishing] {
        if (incoming->dropped.load(std::memory_order_relaxed)
            || incoming->failed.load(std::memory_order_relaxed))
            return;
        if (FileStatus error = incoming->file.close()) {
            incoming->error = std::move(error);
            incoming->failed.store(true, std::memory_order_release);
        }
    });
    m_finish = std::move(finish);
}

std::optional<FileStatus> MessageStore::takeFinished()
{
    if (!m_finish || m_writes.done() < m_finish->ticket)
        return std::nullopt;
    const Finish finish = *std::exchange(m_finish, std::nullopt);
    if (finish.size < 0)
        return FileError::fromErrno(EBADF, m_inbox.InboxPath());
    const std::shared_ptr<Incoming> incoming = std::exchange(m_finishing, {});
    if (incoming->failed.load(std::memory_order_acquire)) {
        m_reserveReached = incoming->reserveReached;
        incoming->file.discard();
        return incoming->error;
    }
    FileStatus outcome = name(finish, incoming->file);
    incoming->file.discard(); // unless it was moved to its name
    return outcome;
}

FileStatus MessageStore::finishMessage(qint16 number)
{
    startFinish(number);
    m_writes.waitForIdle();
    return *takeFinished();
}

// The file is closed and every byte is in it: it is stored under its number, or dropped when
// a message file already holds exactly these bytes.
FileStatus MessageStore::name(const Finish &finish, IncomingFile &incoming)
{
    if (const QString name
        = finish.digest.isEmpty() ? QString() : m_stored.find(finish.size, finish.digest);
        !name.isEmpty()) {
        // Counted as stored, so it must be as durable as a new file before QUIT: it may be
        // the unsynced file of a run killed before its QUIT.
        m_sync.awaitSync(m_inbox.InboxPath(name));
        ++m_alreadyHeldInSession;
        return std::nullopt;
    }
    for (int copy = 1; copy <= maximumCopies; ++copy) {
        const QString name = fileName(finish.number, copy);
        const QString path = m_inbox.InboxPath(name);
        if (exists(path))
            continue;
        const int err = incoming.moveToName(path);
        if (err == EEXIST)
            continue; // another program took the name meanwhile
        if (err)
            return FileError::fromErrno(err, path);
        m_stored.add(name, incoming.identity(), finish.size, finish.digest);
        m_sync.awaitSync(path);
        ++m_storedInSession;
        return std::nullopt;
    }
    return FileError::fromErrno(EEXIST, m_inbox.InboxPath(fileName(finish.number, maximumCopies)));
}

void MessageStore::writesProgressed()
{
    if (m_writesProgressed)
        m_writesProgressed();
}

void MessageStore::settleWrites()
{
    quint64 told = 0;
    for (submitWrites(); told != m_writes.queued(); submitWrites()) {
        told = m_writes.queued();
        m_writes.waitForIdle();
        writesProgressed();
    }
}

// On the worker too, so that it waits its turn behind a batch under way (which it abandons).
FileStatus MessageStore::syncStored()
{
    return m_sync.takeOutcome(m_sync.start().result());
}

QFuture<MessageStore::SyncOutcome> MessageStore::startSync()
{
    return m_sync.start();
}

FileStatus MessageStore::takeSyncOutcome(const SyncOutcome &outcome)
{
    return m_sync.takeOutcome(outcome);
}

} // namespace tandemlark
