#pragma once

#include "OutboxReader.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace tandemlark {

// What one Send Mail session did not deliver, gathered while it runs and told in one box
// when it ends: the files not sent with the server's reply, the recipients refused, the
// files not tried. Empty when everything went through.
class SendReport {
public:
    // At most this many files, and this many recipients of one file, are named; the rest
    // are counted, and smtp.log has them all.
    static constexpr int shownEntries = 5;

    void clear() { *this = SendReport(); }
    bool isEmpty() const;
    QString text() const;

    // The greeting was no 220: nothing of the outbox was sent.
    void outboxRefused(const QByteArray &greeting);

    // The outcome of one file: startFile(), what befell its recipients, then exactly one of
    // fileSent() and the not-sent calls.
    void startFile(const QString &name, const QList<OutboxMessage::UnusableRecipient> &unusable);
    void recipientRefused(const QByteArray &path, const QByteArray &reply);
    void fileSent();
    void noUsableRecipient();
    void everyRecipientRefused();
    void senderRefused(const QByteArray &path, const QByteArray &reply);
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

    // A file that looks like mail but that the reader passed over, with the reason in words;
    // between files only.
    void fileSkipped(const QString &name, const QString &reason);

    // The session ended early; these files of the outbox were not tried.
    void notTried(const QStringList &names);

private:
    struct FileEntry {
        QString name;
        QString outcome;
        QStringList details;
    };
    void finish(const QString &outcome);

    bool m_greetingRefused = false;
    QString m_greeting;
    QList<FileEntry> m_files;
    FileEntry m_current;
    bool m_open = false;
    QStringList m_notTried;
};

} // namespace tandemlark
