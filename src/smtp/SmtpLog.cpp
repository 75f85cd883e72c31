// SPDX-License-Identifier: GPL-3.0-or-later
#include "SmtpLog.h"

#include "files/OutboxListing.h"

#include <QAbstractEventDispatcher>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace tandemlark {

namespace {

const QByteArrayView crlf("\r\n", 2);

} // namespace

SmtpLog::SmtpLog(const OutboxListing &listing, QObject *parent)
    : QObject(parent)
    , m_listing(listing)
{
    m_idleTimer.setInterval(idleCloseMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &SmtpLog::closeWhenIdle);
    // A new turn of the event loop: the next entry looks at the name again. Told by the
    // dispatcher itself (one dispatcher says it as it wakes, another as it is about to wait),
    // so the check costs no posted event and no wake-up of the loop for every turn.
    if (auto *const dispatcher = QAbstractEventDispatcher::instance(thread())) {
        const auto newTurn = [this] {
            flush();
            m_identityChecked = false;
        };
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, newTurn);
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, newTurn);
        m_turnsTold = true;
    }
    connect(&m_writes, &WriteQueue::progressed, this, &SmtpLog::writesProgressed);
}

// The worker writes what it holds and closes the file before it goes (WriteQueue).
SmtpLog::~SmtpLog()
{
    flush();
    if (m_file)
        m_writes.queue(0, [log = std::exchange(m_file, {})] {
            log->writeback.finish(log->file.descriptor());
            log->file.close();
        });
}

void SmtpLog::append(QByteArrayView text)
{
    QString path;
    if (currentPath(path))
        write(path, { text, crlf }, true);
}

void SmtpLog::beginEntry(QByteArrayView piece)
{
    m_entryPath.clear();
    QString path;
    if (!currentPath(path))
        return;
    m_entryPath = path;
    write(path, { piece }, true);
}

void SmtpLog::continueEntry(QByteArrayView piece)
{
    if (!m_entryPath.isEmpty())
        write(m_entryPath, { piece }, false);
}

void SmtpLog::endEntry()
{
    if (!m_entryPath.isEmpty())
        write(m_entryPath, { crlf }, false);
    m_entryPath.clear();
}

bool SmtpLog::currentPath(QString &path)
{
    // Without a folder there is no outbox, and the log must not land in the root instead.
    if (m_listing.path().isEmpty()) {
        emit appendFailed({ ENOENT, QStringLiteral("No outbox folder has been chosen.") });
        return false;
    }
    path = m_listing.OutboxPath(fileName);
    return true;
}

// Whether the open file is still the one the path names: a log renamed or deleted meanwhile
// must not take the entries that belong in a new one. Looked at once per turn of the event
// loop, for the first entry in it.
bool SmtpLog::stillNamedBy(const QString &path)
{
    if (m_identityChecked)
        return true;
    // Without a dispatcher to tell of new turns, every entry looks.
    m_identityChecked = m_turnsTold;
    struct stat named { };
    return ::lstat(QFile::encodeName(path).constData(), &named) == 0 && named.st_dev == m_openDevice
        && named.st_ino == m_openInode;
}

void SmtpLog::write(
    const QString &path, std::initializer_list<QByteArrayView> pieces, bool newEntry)
{
    if (m_file && (m_openPath != path || (newEntry && !stillNamedBy(path))))
        closeFile();
    if (!m_file) {
        // O_NOFOLLOW: a symbolic link in the file's place would send the appends to wherever
        // it points. O_NONBLOCK: a pipe in its place must fail at once, not wait for a reader.
        PosixFile file(path,
            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (!file.isOpen()) {
            emit appendFailed(FileError::fromErrno(file.openErrno(), path));
            return;
        }
        if (const int err = file.requireRegularFile()) {
            emit appendFailed(FileError::fromErrno(err, path));
            return;
        }
        struct stat opened { };
        if (::fstat(file.descriptor(), &opened) != 0) {
            emit appendFailed(FileError::fromErrno(errno, path));
            return;
        }
        m_openDevice = opened.st_dev;
        m_openInode = opened.st_ino;
        m_file = std::make_shared<OpenLog>();
        m_file->file = std::move(file);
        m_file->path = path;
        m_watched.push_back(m_file);
        m_openPath = path;
        m_idleTimer.start();
    }
    m_writtenSinceTick = true;
    qsizetype size = 0;
    for (const QByteArrayView piece : pieces)
        size += piece.size();
    if (m_held.size() + size <= heldLimit) {
        for (const QByteArrayView piece : pieces)
            m_held.append(piece);
        return;
    }
    // A large piece of a message's data: what is held, then the piece, in one write.
    QByteArrayView last;
    for (const QByteArrayView piece : pieces) {
        if (!last.isEmpty())
            m_held.append(last);
        last = piece;
    }
    writeHeld(last);
}

void SmtpLog::flush()
{
    if (!m_held.isEmpty())
        writeHeld({});
}

// What is held, and after it more, go to the open file in one write, on the worker. Its failure
// comes back with the worker's news (writesProgressed()).
void SmtpLog::writeHeld(QByteArrayView more)
{
    const qint64 size = m_held.size() + more.size();
    QByteArray held = std::exchange(m_held, {});
    if (!m_file) {
        emit appendFailed(FileError::fromErrno(EBADF, m_openPath));
        return;
    }
    m_lastQueued = m_writes.queue(size,
        [log = m_file, held = std::move(held), more = more.toByteArray(), size,
            gate = m_writeGate] {
            if (log->error.load(std::memory_order_relaxed))
                return; // an entry after a gap would be worse than the entries cut short
            int err = gate ? gate(size) : 0;
            if (!err)
                err = log->file.writeAll({ held, more });
            if (err) {
                log->error.store(err, std::memory_order_relaxed);
                return;
            }
            // A large message's data fills the log as fast as it goes out; left to pile up in
            // the page cache, a gigabyte of it gets the writing thread throttled by the kernel.
            log->writeback.appended(log->file.descriptor(), size);
        });
}

// A failed write closes the file: a text written in pieces stops there, since a gap in the
// middle of an entry would be worse than an entry cut short; the next entry opens the file the
// path names again. Each failure is told once, by the file it happened to.
void SmtpLog::writesProgressed()
{
    const quint64 done = m_writes.done();
    for (qsizetype index = 0; index < m_watched.size();) {
        const std::shared_ptr<OpenLog> log = m_watched[index];
        const int err = log->error.load(std::memory_order_relaxed);
        if (err && !log->told) {
            log->told = true;
            if (log == m_file) {
                m_entryPath.clear();
                m_held.clear();
                closeFile();
            }
            emit appendFailed(FileError::fromErrno(err, log->path));
        }
        const bool closed = log->closeTicket && done >= log->closeTicket;
        if (closed && (log->told || !log->error.load(std::memory_order_relaxed)))
            m_watched.removeAt(index);
        else
            ++index;
    }
    emit progressed();
}

void SmtpLog::settleWrites()
{
    quint64 told = 0;
    while (told != m_writes.queued()) {
        told = m_writes.queued();
        m_writes.waitForIdle();
        writesProgressed();
    }
}

// A repeating check rather than a timer started anew by every entry: an entry then costs its
// write alone.
// An entry written in pieces keeps the file open until its end, however long the server takes
// to read its data: the rest of it belongs in the file where it began, even once that file has
// been renamed (rotated) and a new one has taken its name.
void SmtpLog::closeWhenIdle()
{
    if (std::exchange(m_writtenSinceTick, false) || !m_entryPath.isEmpty())
        return;
    closeFile();
}

// Closed by the worker after what it was given; a failed close is told with its news.
void SmtpLog::closeFile()
{
    flush();
    m_idleTimer.stop();
    if (!m_file)
        return;
    const std::shared_ptr<OpenLog> log = std::exchange(m_file, {});
    log->closeTicket = m_writes.queue(0, [log] {
        log->writeback.finish(log->file.descriptor());
        if (const int err = log->file.close(); err && !log->error.load(std::memory_order_relaxed))
            log->error.store(err, std::memory_order_relaxed);
    });
    m_lastQueued = log->closeTicket;
}

} // namespace tandemlark
