#include "SmtpLog.h"

#include "files/OutboxListing.h"

#include <cerrno>
#include <fcntl.h>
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
}

SmtpLog::~SmtpLog()
{
    m_file.close();
}

void SmtpLog::append(QByteArrayView text)
{
    QString path;
    if (currentPath(path))
        write(path, { text, crlf });
}

void SmtpLog::beginEntry(QByteArrayView piece)
{
    m_entryPath.clear();
    QString path;
    if (!currentPath(path))
        return;
    m_entryPath = path;
    write(path, { piece });
}

void SmtpLog::continueEntry(QByteArrayView piece)
{
    if (!m_entryPath.isEmpty())
        write(m_entryPath, { piece });
}

void SmtpLog::endEntry()
{
    if (!m_entryPath.isEmpty())
        write(m_entryPath, { crlf });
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

void SmtpLog::write(const QString &path, std::initializer_list<QByteArrayView> pieces)
{
    if (m_file.isOpen() && m_openPath != path)
        closeFile();
    if (!m_file.isOpen()) {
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
        m_file = std::move(file);
        m_openPath = path;
        m_idleTimer.start();
    }
    m_writtenSinceTick = true;
    if (const int err = m_file.writeAll(pieces)) {
        // A text written in pieces stops here: a gap in the middle of an entry would be worse
        // than an entry cut short.
        m_entryPath.clear();
        m_file.close();
        emit appendFailed(FileError::fromErrno(err, path));
        return;
    }
    // A large message's data fills the log as fast as it goes out; left to pile up in the page
    // cache, a gigabyte of it gets the window's thread throttled by the kernel.
    qint64 written = 0;
    for (const QByteArrayView piece : pieces)
        written += piece.size();
    m_writeback.appended(m_file.descriptor(), written);
}

// A repeating check rather than a timer started anew by every entry: an entry then costs its
// write alone.
void SmtpLog::closeWhenIdle()
{
    if (std::exchange(m_writtenSinceTick, false))
        return;
    closeFile();
}

void SmtpLog::closeFile()
{
    m_idleTimer.stop();
    if (!m_file.isOpen())
        return;
    if (const int err = m_file.close())
        emit appendFailed(FileError::fromErrno(err, m_openPath));
}

} // namespace tandemlark
