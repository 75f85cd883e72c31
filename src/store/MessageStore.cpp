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
}

MessageStore::~MessageStore() = default;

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
    auto incoming = std::make_unique<IncomingFile>();
    if (FileStatus error = incoming->create(m_inbox))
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
    if (!m_incoming)
        return FileError::fromErrno(EBADF, m_inbox.InboxPath());
    if (FileStatus error = m_incoming->append(bytes)) {
        const bool reserveReached = m_incoming->reserveReached();
        abandonMessage();
        m_reserveReached = reserveReached;
        return error;
    }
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

void MessageStore::abandonMessage()
{
    m_incoming.reset();
    m_incomingDigest.reset();
    m_reserveReached = false;
}

qint64 MessageStore::reserveBytes() const
{
    return IncomingFile::reserveOf(m_inbox.InboxPath());
}

FileStatus MessageStore::finishMessage(qint16 number)
{
    if (!m_incoming)
        return FileError::fromErrno(EBADF, m_inbox.InboxPath());
    const std::unique_ptr<IncomingFile> incoming = std::move(m_incoming);
    const qint64 size = m_incomingSize;
    const QByteArray digest = m_incomingDigest ? m_incomingDigest->result() : QByteArray();
    m_incomingDigest.reset();
    if (FileStatus error = incoming->close())
        return error;
    if (const QString name = digest.isEmpty() ? QString() : m_stored.find(size, digest);
        !name.isEmpty()) {
        // Counted as stored, so it must be as durable as a new file before QUIT: it may be
        // the unsynced file of a run killed before its QUIT.
        m_sync.awaitSync(m_inbox.InboxPath(name));
        ++m_alreadyHeldInSession;
        return std::nullopt;
    }
    for (int copy = 1; copy <= maximumCopies; ++copy) {
        const QString name = fileName(number, copy);
        const QString path = m_inbox.InboxPath(name);
        if (exists(path))
            continue;
        const int err = incoming->moveToName(path);
        if (err == EEXIST)
            continue; // another program took the name meanwhile
        if (err)
            return FileError::fromErrno(err, path);
        m_stored.add(name, incoming->identity(), size, digest);
        m_sync.awaitSync(path);
        ++m_storedInSession;
        return std::nullopt;
    }
    return FileError::fromErrno(EEXIST, m_inbox.InboxPath(fileName(number, maximumCopies)));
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
