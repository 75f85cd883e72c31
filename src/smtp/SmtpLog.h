// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "files/FileServices.h"
#include "files/PosixFile.h"
#include "files/WriteQueue.h"
#include "files/WritebackPacer.h"

#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>

#include <sys/types.h>

namespace tandemlark {

class OutboxListing;

// Keeps "smtp.log" in the outbox folder: every change of the SMTP status box appends the
// box's whole text and CR LF (the window feeds it each change as it is made); a text written
// to the box in pieces (a message's data) is appended piece by piece, each as it is written,
// and its CR LF when it ends, so the entry holds the whole text although the box keeps only
// its beginning. The file is created when missing and never shortened; the folder is taken
// anew at every change (a text written in pieces stays in the file where it began). Only a
// regular file is written: a symbolic link, a pipe or a device named smtp.log is a failure,
// so the exchange can never be sent into another file through the outbox folder.
//
// The entries of one turn of the event loop go to the file in one write: each is in the file
// (handed to the system) by the end of the turn, or earlier when the session commits what it
// has shown, which it does before it judges the next reply. The file is kept open while entries
// keep coming, as they do all through a session, and closed once none has come for idleCloseMs;
// opening it for every turn of the event loop cost more than the writes. A log renamed or deleted
// while it is open gets no more entries: the next turn's first entry opens the file the path names.
// A log that is created is private to the user (0600, as stored mail is), since it holds every
// message sent; an existing log keeps the mode it has.
//
// The bytes are written, and the file closed, by a worker of the log's own (WriteQueue), so
// that the window's thread never waits for the disk nor is throttled by the kernel for the
// dirty pages of a large message's data. "Handed to the system" above is the worker's: what is
// held at the end of a turn or at a commit is queued to it at once, and holdsEverything() tells
// whether it has all been written (or has failed, which appendFailed tells); progressed is
// raised as the worker goes on. A session judges no reply until then. What the worker still has to
// write is bounded by the sender of a message's data: while isBehind(), it sends no more.
class SmtpLog : public QObject {
    Q_OBJECT
public:
    explicit SmtpLog(const OutboxListing &listing, QObject *parent = nullptr);
    ~SmtpLog() override;

    static inline const QString fileName = QStringLiteral("smtp.log");
    static constexpr int idleCloseMs = 1000;
    bool isOpen() const { return m_file != nullptr; }

    // Held entries at most this large wait for the end of the turn.
    static constexpr qsizetype heldLimit = 64 * 1024;

    // The status box took a whole new text.
    void append(QByteArrayView text);
    // The status box took a text in pieces: its first piece, each later one, and its end.
    void beginEntry(QByteArrayView piece);
    void continueEntry(QByteArrayView piece);
    void endEntry();
    // Hands the entries held to the worker, now.
    void flush();

    // Every entry given so far is written, or its write has failed: nothing is held or queued.
    bool holdsEverything() const { return m_held.isEmpty() && m_writes.done() >= m_lastQueued; }
    // The worker has this much or more still to write: a message's data waits.
    static constexpr qint64 backlogLimit = 4 * 1024 * 1024;
    bool isBehind() const { return m_writes.backlog() >= backlogLimit; }
    // Waits for the worker to write what it was given, and tells of it (progressed, appendFailed)
    // at once; for tests that look at the file without turning the event loop.
    void settleWrites();
    // Called on the worker before each write: 0, or the errno value the write then fails with.
    // For tests that play a slow or failing disk; none by default.
    using WriteGate = std::function<int(qint64 bytes)>;
    void setWriteGate(WriteGate gate) { m_writeGate = std::move(gate); }
    const WriteQueue &writeQueue() const { return m_writes; }

signals:
    void appendFailed(const tandemlark::FileError &error);
    // The worker has written some of what it was given: everything may be written now
    // (holdsEverything()), or the worker no longer behind; a session that waits looks again.
    void progressed();

private:
    // The file open for appending, shared with the worker's jobs, which alone write and close it.
    struct OpenLog {
        PosixFile file;
        WritebackPacer writeback;
        QString path;
        std::atomic<int> error { 0 }; // the first failure of a write or of the close
        bool told = false; // appendFailed has said so (this thread's)
        quint64 closeTicket = 0; // once its close is queued (this thread's)
    };

    bool currentPath(QString &path);
    // newEntry: the first piece of an entry; the later pieces of a text written in pieces stay
    // in the file where it began.
    void write(const QString &path, std::initializer_list<QByteArrayView> pieces, bool newEntry);
    void writeHeld(QByteArrayView more);
    bool stillNamedBy(const QString &path);
    void closeFile();
    void closeWhenIdle();
    void writesProgressed();

    const OutboxListing &m_listing;
    std::shared_ptr<OpenLog> m_file; // the file entries go to; none while closed
    QString m_openPath;
    dev_t m_openDevice = 0;
    ino_t m_openInode = 0;
    bool m_identityChecked = false; // in this turn of the event loop
    bool m_turnsTold = false; // the event dispatcher resets m_identityChecked
    QTimer m_idleTimer; // while the file is open
    bool m_writtenSinceTick = false;
    QString m_entryPath; // of the text written in pieces, empty when its first piece failed
    QByteArray m_held; // entries of this turn, for the open file, not yet written
    quint64 m_lastQueued = 0; // the ticket of the last write or close queued
    QList<std::shared_ptr<OpenLog>> m_watched; // files whose failure may still come
    WriteGate m_writeGate;
    // Declared last, so that its worker is gone, every job having returned, before the rest.
    WriteQueue m_writes;
};

} // namespace tandemlark
