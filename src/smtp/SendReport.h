// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "outbox/OutboxReader.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace tandemlark {

// What one Send Mail session did not deliver, gathered while it runs and told in one box
// when it ends: the files not sent with the server's reply, the recipients refused, the
// files not tried, and what a new Send Mail will do with them. Empty when everything went
// through.
//
// smtp.log holds the exchange but names no file, so the box names every file itself: the
// first few with what befell them, the rest by name only, as many as a box can hold.
class SendReport {
public:
    // This many files are told in full, each with at most this many recipients; the files
    // after them are named only.
    static constexpr int shownEntries = 5;
    // At most this many characters of file names named only; the files beyond are counted.
    static constexpr qsizetype namesLimit = 2000;

    void clear() { *this = SendReport(); }
    bool isEmpty() const;
    QString text() const;

    // The greeting was no 220: nothing of the outbox was sent.
    void outboxRefused(const QByteArray &greeting);
    // The server refused the client's greeting (hello: "HELO [192.0.2.1]"), before any
    // sender was named: nothing of the outbox was sent.
    void helloRefused(const QByteArray &hello, const QByteArray &reply);
    // The greeting or the HELO was refused.
    bool outboxWasRefused() const { return !m_outboxRefusal.isEmpty(); }

    // The outcome of one file: startFile(), what befell its recipients, then exactly one of
    // fileSent() and the not-sent calls.
    void startFile(const QString &name, const QList<OutboxMessage::UnusableRecipient> &unusable);
    void recipientRefused(const QByteArray &path, const QByteArray &reply);
    void fileSent();
    // The files the server took (250 after their data), in the order they went.
    const QStringList &deliveredFiles() const { return m_delivered; }
    void noUsableRecipient();
    void everyRecipientRefused();
    void senderRefused(const QByteArray &path, const QByteArray &reply);
    // The QUIT after a refused sender went out; the box says the session ended with it.
    void quitSent();
    void dataRefused(const QByteArray &reply);
    void messageRefused(const QByteArray &reply);
    // The file was not as it was when its header was read, or could not be read: before the
    // data, its transaction was reset; once the data had begun, the connection was broken off
    // before its end.
    void textFault(const TextFault &fault, bool dataBegun);
    // The session ended while the file's transaction was open: before its data went, or
    // after, when the server had not yet said whether it took the message.
    void brokenOff(bool afterData);
    bool fileOpen() const { return m_open; }
    // A transaction of the open file was taken: some of its recipients have it, the others
    // follow in another transaction.
    void deliveredToSome();
    // The server said 421 and closed the connection: the open file, if any, was not sent.
    void serverEnded(const QByteArray &reply);
    // The open file was to go on a new connection, after the server would take no more
    // messages on the last one, and the new connection refused to serve.
    void newConnectionRefused(const QByteArray &reply);
    // Larger than the server announced it takes (RFC 1870): not offered to it.
    void tooLarge(qint64 size, qint64 limit);

    // A file that looks like mail but that the reader passed over, with the reason in words;
    // between files only.
    void fileSkipped(const QString &name, const QString &reason);

    // The session ended early; these files of the outbox were not tried.
    void notTried(const QStringList &names);

private:
    struct Detail {
        QString text;
        bool inLog = false; // smtp.log holds the command and the reply it tells of
    };
    struct FileEntry {
        QString name;
        QString outcome;
        QList<Detail> details;
        // A new Send Mail sends the file again (its outcome may differ).
        bool sentAgain = false;
        bool reachedSome = false; // a transaction of it was taken
        bool endedWithQuit = false; // the session ended at its MAIL FROM, with QUIT
    };
    enum class SentAgain { No, Yes };
    void finish(const QString &outcome, SentAgain again = SentAgain::Yes);
    // "was not sent: reason", or for a file that some recipients have already, so.
    QString notSent(const QString &reason) const;
    QStringList detailLines(const FileEntry &file) const;
    bool anySentAgain() const;

    // Why nothing of the outbox was sent, with the server's words; empty when it was tried.
    QString m_outboxRefusal;
    QList<FileEntry> m_files;
    FileEntry m_current;
    bool m_open = false;
    QStringList m_notTried;
    QString m_sessionEnd; // the server's 421 between files
    QStringList m_delivered;
    bool m_senderRefusedLast = false; // the last entry is a refused sender
    bool m_partlyDelivered = false; // some recipients have, or may have, a file told of
};

} // namespace tandemlark
