// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "MessageDecoder.h"
#include "feedback/JobOutcomes.h"
#include "feedback/MessageBoxes.h"
#include "net/ServerAddress.h"
#include "store/MessageStore.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>
#include <QString>

#include <deque>
#include <optional>

namespace tandemlark {

class Connection;
class StatusSink;

struct Pop3Login {
    QString host; // the text of the server box: HOST, pop3://HOST[:PORT] or pop3s://HOST[:PORT]
    QString userName;
    QString password;
};

// Downloads a whole POP3 mailbox (RFC 1939: USER, PASS, STAT, RETR, DELE, QUIT), from the
// highest message number down to 1. Each message goes to disk as it arrives and is stored
// before its DELE goes out; only a small window of it is held in memory. The store writes on a
// worker of its own; while that is behind by its bound (MessageStore::backlogLimit) or still
// finishing a message, the session takes nothing more from the connection. Everything stored is
// flushed to disk before QUIT lets the server remove the messages; that flush runs on a
// worker thread, and QUIT waits for its outcome.
//
// On pop3s:// the session asks for the server's capabilities after the login (CAPA, RFC
// 2449). A server that lists PIPELINING gets several RETR at once, so that a distant server
// is not waited for once a message; the replies are taken in the order the commands went out.
// Each DELE still follows its message's stored file, and QUIT still follows the sync, so what
// the server deletes is what is on disk. The plain forms never pipeline.
//
// The session only reacts to events of its connection; a refusal, a failure or a socket
// error stops it where it stands until the next GetMail().
class Pop3Session : public QObject {
    Q_OBJECT
public:
    enum State : qint32 {
        AwaitingGreeting = 0,
        AwaitingUserReply = 1,
        AwaitingPassReply = 2,
        AwaitingStatReply = 3,
        Retrieving = 4, // the reply to RETR, after the first message preceded by the DELE reply
        Quitting = 6, // the first reply that arrives now ends the session
        AwaitingCapaReply = 7, // pop3s:// only, between PASS and STAT
    };
    Q_ENUM(State)

    static constexpr quint16 defaultPort = 110;
    // Reply lines outside a message are a few dozen bytes; anything this long is hostile.
    static constexpr qsizetype maximumReplyLine = 64 * 1024;
    static constexpr int defaultReplyTimeoutMs = 5 * 60 * 1000;
    // With PIPELINING: the RETR commands in flight at most. The messages stream to disk as
    // they come, and the connection reads no more than its buffer holds until the session has
    // taken it, so the window bounds what the server queues for this program, not its memory.
    static constexpr int pipelineDepth = 32;
    // Commands not yet handed to the system past which no further RETR is added: a server that
    // stops reading its commands is not given more to answer.
    static constexpr qint64 pipelineUnsentBytes = 4 * 1024;
    // A CAPA reply of more lines or bytes than this is not a list of capabilities.
    static constexpr int maximumCapaLines = 256;

    Pop3Session(Connection &connection, StatusSink &status, MessageBoxes &boxes,
        MessageStore &store, quint16 port = defaultPort, QObject *parent = nullptr);
    ~Pop3Session() override;

    void GetMail(const Pop3Login &login);
    void setReplyTimeout(int milliseconds) { m_replyTimeoutMs = milliseconds; }
    // Where a session that stored mail says so once it has ended well; none by default.
    void setJobOutcomes(JobOutcomes *outcomes) { m_outcomes = outcomes; }

    qint32 popState() const { return m_popState; }
    qint16 mailCount() const { return m_mailCount; }
    qint16 mailIndex() const { return m_mailIndex; }
    // The status lines in front of a message while they are still incomplete; the message
    // itself goes to its file as it arrives.
    const QByteArray &mailBuffer() const { return m_mailBuffer; }
    bool isActive() const { return m_active; }
    // Whether the user name or the password typed for the login is still held; never once
    // the session has ended or stopped.
    bool holdsCredentials() const { return !m_userName.isEmpty() || !m_password.isEmpty(); }
    // Between the last DELE and QUIT: the stored mail is being made durable.
    bool isSyncing() const { return m_syncing; }
    // The server listed PIPELINING after the login on pop3s://; RETR go out several at once.
    bool isPipelining() const { return m_pipelining; }
    MessageStore &store() const { return m_store; }

private:
    struct Box {
        BoxIcon icon;
        QString text;
        QString title;
    };

    void DataArrival();
    void showBox();
    void Error(qint16 number, const QString &description);

    void connectTo(const ServerAddress &server);
    void wipeCredentials();
    void processPending();
    bool takeReplyLine(QByteArray &line);
    void handleReply(const QByteArray &reply);
    void readCount(const QByteArray &reply);
    void readCapability(const QByteArray &line);
    void askForCount();
    bool takePipelinedReply();
    void judgeDeleReply(const QByteArray &reply);
    void storePipelined();
    void requestMore();
    void queue(const QByteArray &command, const QByteArray &echo);
    bool flushQueued();
    bool gatherMessage();
    qsizetype takeStatusLines();
    qsizetype feedMessage(QByteArrayView bytes);
    void storeMessage();
    bool finishStoring();
    void messageStored();
    void writesProgressed();
    void holdWhileWriting();
    void failWrite();
    void quit();
    void syncFinished();

    bool send(const QByteArray &command, const QByteArray &echo);
    bool sendSilently(const QByteArray &command);
    void refuse(const QByteArray &reply);
    void fail(const QString &description);
    void stop();
    void reportStored();

    Connection &m_connection;
    StatusSink &m_status;
    MessageBoxes &m_boxes;
    MessageStore &m_store;
    JobOutcomes *m_outcomes = nullptr;
    const quint16 m_port;
    int m_replyTimeoutMs = defaultReplyTimeoutMs;

    ServerAddress m_server;
    qint32 m_popState = AwaitingGreeting;
    qint16 m_mailCount = 0;
    qint16 m_mailIndex = 0;
    QByteArray m_mailBuffer;

    QByteArray m_userName;
    QByteArray m_password;
    qsizetype m_passwordLength = 0; // in characters, for the masked echo
    bool m_active = false; // false once the session has ended or stopped
    QByteArray m_pending; // received bytes not yet taken as a reply
    qsizetype m_lineScanFrom = 0;
    bool m_messageStarted = false; // the status lines are taken; the message is decoding
    MessageDecoder m_decoder;
    FileStatus m_writeError; // why the decoder's last write was refused
    QByteArray m_feeding; // the piece the decoder is given, shared with the store's writes
    bool m_storing = false; // the store's worker is finishing the message's file
    bool m_readingHeld = false; // the connection holds what arrives: the store is behind
    bool m_syncing = false;
    // QUIT went out after a DELE whose reply has not come yet (the last message's).
    bool m_deleReplyBeforeQuit = false;

    // The pipelined session: the replies still to come, in the order their commands went out.
    struct Expected {
        enum class Command { Retr, Dele } command;
        qint16 number;
    };
    bool m_capaListed = false; // the status line of a CAPA reply is taken; its lines follow
    int m_capaLines = 0;
    bool m_offersPipelining = false;
    bool m_pipelining = false;
    std::deque<Expected> m_expected;
    int m_retrInFlight = 0;
    qint16 m_nextRetr = 0; // the next message to ask for; 0 when every one has been
    QByteArray m_queued; // commands of this event not yet written, written together
    QFutureWatcher<MessageStore::SyncOutcome> m_syncWatcher;
    std::optional<Box> m_box; // shown as the last thing of the event
};

} // namespace tandemlark
