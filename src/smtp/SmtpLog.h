// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "files/FileServices.h"
#include "files/PosixFile.h"
#include "files/WritebackPacer.h"

#include <QByteArrayView>
#include <QObject>
#include <QTimer>

#include <initializer_list>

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
class SmtpLog : public QObject {
    Q_OBJECT
public:
    explicit SmtpLog(const OutboxListing &listing, QObject *parent = nullptr);
    ~SmtpLog() override;

    static inline const QString fileName = QStringLiteral("smtp.log");
    static constexpr int idleCloseMs = 1000;
    bool isOpen() const { return m_file.isOpen(); }

    // Held entries at most this large wait for the end of the turn.
    static constexpr qsizetype heldLimit = 64 * 1024;

    // The status box took a whole new text.
    void append(QByteArrayView text);
    // The status box took a text in pieces: its first piece, each later one, and its end.
    void beginEntry(QByteArrayView piece);
    void continueEntry(QByteArrayView piece);
    void endEntry();
    // Writes the entries held, now.
    void flush();

signals:
    void appendFailed(const tandemlark::FileError &error);

private:
    bool currentPath(QString &path);
    // newEntry: the first piece of an entry; the later pieces of a text written in pieces stay
    // in the file where it began.
    void write(const QString &path, std::initializer_list<QByteArrayView> pieces, bool newEntry);
    void writeHeld(QByteArrayView more);
    bool stillNamedBy(const QString &path);
    void closeFile();
    void closeWhenIdle();

    const OutboxListing &m_listing;
    PosixFile m_file;
    QString m_openPath;
    dev_t m_openDevice = 0;
    ino_t m_openInode = 0;
    bool m_identityChecked = false; // in this turn of the event loop
    bool m_turnsTold = false; // the event dispatcher resets m_identityChecked
    QTimer m_idleTimer; // while the file is open
    bool m_writtenSinceTick = false;
    QString m_entryPath; // of the text written in pieces, empty when its first piece failed
    WritebackPacer m_writeback;
    QByteArray m_held; // entries of this turn, for the open file, not yet written
};

} // namespace tandemlark
