// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "SendReport.h"
#include "SmtpReply.h"
#include "feedback/JobOutcomes.h"
#include "feedback/MessageBoxes.h"
#include "net/Connection.h"
#include "net/ServerAddress.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tandemlark {

class Connection;
class MessageDataReader;
class OutboxReader;
class SmtpLog;
class StatusSink;

// The login for smtps:// and submission://: the account of the Download Mail frame, which a
// provider's account shares for sending.
struct SmtpLogin {
    QString userName;
    QString password;
};

// Sends every sendable outbox file on one SMTP connection (RFC 5321 subset: HELO, MAIL FROM,
// one RCPT TO per recipient, DATA, RSET, QUIT). Each complete reply and each command is shown
// in the status box, which is what the SMTP log records. When the session ends, one box tells
// what was not delivered.
//
// smtps:// (TLS from the first byte) and submission:// (STARTTLS, which is required) say
// EHLO instead of HELO and log in with AUTH PLAIN or AUTH LOGIN where the server offers AUTH;
// the credentials are shown and logged masked. A secure session never goes on in plain text.
class SmtpSession : public QObject {
    Q_OBJECT
public:
    enum State : qint32 {
        AwaitingGreeting = 0,
        AwaitingNextMessage = 1, // reply to HELO, to the end of a message, or to RSET
        AwaitingMailReply = 2,
        AwaitingRcptReply = 3, // once per recipient
        AwaitingDataReply = 4,
        AwaitingQuitReply = 5,
        // The secure forms only.
        AwaitingEhloReply = 6, // submission://: the EHLO before TLS
        AwaitingStartTlsReply = 7,
        AwaitingTls = 8, // the handshake; nothing may arrive meanwhile
        AwaitingSecureEhloReply = 9, // the EHLO over TLS
        AwaitingAuthReply = 10,
        AwaitingLoginUserPrompt = 11,
        AwaitingLoginPasswordPrompt = 12,
    };
    Q_ENUM(State)

    static constexpr quint16 defaultPort = 25;
    // RFC 5321, section 4.5.3.2: five minutes for a reply, ten after the end of the data.
    static constexpr int defaultReplyTimeoutMs = 5 * 60 * 1000;
    static constexpr int defaultDataReplyTimeoutMs = 10 * 60 * 1000;
    static constexpr qsizetype maximumReplyLine = ReplyGatherer::maximumLine;
    static constexpr int maximumReplyLines = ReplyGatherer::maximumLines;
    // A message's data is read and sent piece by piece as the connection takes it: at most
    // this much waits in the program to go out, and at most turnLimit bytes go out in one turn
    // of the event loop, so that neither memory nor the window's pauses grow with the message.
    static constexpr qint64 sendQueueLimit = 1024 * 1024;
    static constexpr qint64 turnLimit = 4 * 1024 * 1024;
    // Where the server offers PIPELINING (RFC 2920), at most this many commands go out in one
    // group ahead of their replies; the recipients beyond it go one by one.
    static constexpr qsizetype maximumGroupCommands = 100;

    SmtpSession(Connection &connection, StatusSink &status, MessageBoxes &boxes,
        OutboxReader &reader, quint16 port = defaultPort, QObject *parent = nullptr);
    ~SmtpSession() override;

    // server: the text of the server box (HOST, smtp://, smtps:// or submission://).
    void SendMail(const QString &server, const SmtpLogin &login = {});
    void setReplyTimeouts(int replyMs, int afterDataMs);
    // Where a session that ended well says what it delivered; none by default.
    void setJobOutcomes(JobOutcomes *outcomes) { m_outcomes = outcomes; }
    // How much of a message's text is read at a time (MessageDataReader::defaultPieceSize).
    void setDataPieceSize(qsizetype bytes) { m_dataPieceSize = bytes; }

    // A failure outside the session that it should report, such as a log that cannot be
    // written; reported once per session, after the running handler.
    void reportFailure(const QString &description);
    // The log of what the status box shows: each entry must be written before the next reply is
    // judged, and a message's data waits while the log's worker is behind. None by default.
    void setLog(const SmtpLog *log);
    // A reply waits for the log's worker to write what came before it.
    bool waitsForLog() const { return m_awaitingLog; }

    qint32 smtpState() const { return m_smtpState; }
    bool isActive() const { return m_active; }
    // Whether the message's data waits for its next piece from the worker that reads the file;
    // it goes on by itself once the piece has come.
    bool waitsForData() const;
    // Whether the user name or the password typed for the login is still held; never once
    // the session has ended.
    bool holdsCredentials() const { return !m_userName.isEmpty() || !m_password.isEmpty(); }

private:
    // SmtpSession.cpp: the replies, the state machine and the end of a session.
    void DataArrival();
    void Error(qint16 number, const QString &description);
    void Secured();
    void handlePendingReplies();
    bool logIsBehindTheReplies();
    void logProgressed();
    void handleReply(const QByteArray &reply);
    void refuseHello(const QByteArray &verb, const QByteArray &reply);
    void startNextMessage();
    bool loadNextMessage();
    void startTransaction();
    QByteArray mailCommand() const;
    qint64 currentMessageSize() const;
    bool tooLargeForTheServer();
    void sendRecipient();
    bool recipientAlreadySent() const;
    void afterRecipients();
    void serverClosing(const QByteArray &reply);
    void goOnOnNewConnection(bool quitFirst);
    void reconnect();
    void sendReset();
    void SendQuit();
    bool send(const QByteArray &command, int timeoutMs);
    void fail(const QString &description, bool discardUnsent = false);
    QString socketErrorText(qint16 number, const QString &description, bool explain = true) const;
    bool sendOrFail(const QByteArray &bytes);
    QString explained(qint16 number, const QString &description) const;
    QString withNothingSentBeforeLogin(const QString &description) const;
    bool endsBeforeLogin() const;
    void wipeCredentials();
    QString currentFileName() const;
    QStringList filesNotTried() const;
    void endSession();
    void reportDelivered();
    void showPendingBoxes();

    // SmtpSessionSecure.cpp: the connection of each form, EHLO, STARTTLS and the login.
    void connectTo(const ServerAddress &server);
    void handleSecureReply(const QByteArray &reply);
    void sayEhlo(State next);
    void startTls();
    void logIn(const QByteArray &ehloReply);
    bool sendCredential(
        const QByteArray &prefix, const QByteArray &credential, const QByteArray &echo);

    // SmtpSessionData.cpp: the message data going out.
    void startData();
    void pumpData();
    void showDataPiece(const QByteArray &piece);
    void finishData();
    void abandonData();
    void breakOffData(const TextFault &fault);
    void continueData();
    void resumeData();
    void scheduleContinue();

    // SmtpSessionPipelining.cpp: commands sent ahead of their replies (RFC 2920).
    bool sendGroup();
    QByteArrayList groupCommands(const QByteArrayList &recipients) const;
    void finishDataAhead(const QByteArray &lastPiece);
    bool sendAhead(const QByteArrayList &commands);
    void showSentAhead(const QByteArrayList &commands);
    void takeSentAhead(const QByteArray &command, int timeoutMs);
    void drainReply(const QByteArray &reply);
    void forgetPipelining();

    Connection &m_connection;
    StatusSink &m_status;
    MessageBoxes &m_boxes;
    OutboxReader &m_reader;
    JobOutcomes *m_outcomes = nullptr;
    const quint16 m_port;
    int m_replyTimeoutMs = defaultReplyTimeoutMs;
    int m_dataReplyTimeoutMs = defaultDataReplyTimeoutMs;

    qint32 m_smtpState = AwaitingGreeting;
    ServerAddress m_server;
    QByteArray m_userName; // UTF-8, as SASL wants it (RFC 4616)
    QByteArray m_password;
    // What a reply in AwaitingNextMessage answers.
    enum class Answering { Hello, EndOfData, Reset };
    Answering m_answering = Answering::Hello;
    qsizetype m_recipient = 0; // the index of the recipient whose RCPT TO is out
    int m_acceptedRecipients = 0;
    // The current message's recipients that do not have it yet, and of them those that the
    // current transaction names: a server that takes only so many recipients a transaction
    // (RFC 5321, section 4.5.3.1.10) gets the rest in the next one.
    QByteArrayList m_pendingRecipients;
    QByteArrayList m_transactionRecipients;
    QList<QPair<QByteArray, QByteArray>> m_deferredRecipients; // each with the reply
    bool m_recipientLimitReached = false;
    // A server may take only so many messages a connection: after a message taken, a
    // temporary refusal of the next MAIL FROM moves the session to a new connection.
    int m_deliveredOnConnection = 0;
    int m_connectionNumber = 1; // the connections of this session so far
    bool m_reconnectAfterQuit = false;
    bool m_resumeMessage = false; // the current message goes on, on the new connection
    qint64 m_sizeLimit = -1; // SIZE of the EHLO reply (RFC 1870): -1 none, 0 no limit
    // The current message's size, worked out once: the outbox cursor it belongs to.
    mutable qsizetype m_sizeOfFile = -1;
    mutable qint64 m_messageSize = 0;
    bool m_toldWhatWasLeft = false; // the files not tried are in the report already
    QString m_hangUpBox; // a hang-up's socket box, said in the report's box
    bool m_active = false;
    bool m_greeted = false;
    bool m_ended = false; // the report of this session is made
    SendReport m_report;
    int m_handlerDepth = 0;
    ReplyGatherer m_replies; // what the server sent that is not yet handled
    QList<QPair<BoxIcon, QString>> m_pendingBoxes; // shown once the outermost handler is done
    bool m_outsideFailureReported = false;
    QPointer<const SmtpLog> m_log;
    bool m_awaitingLog = false; // the replies wait for the log's worker
    bool m_readingHeldForLog = false; // the connection holds what came, for the log's worker
    bool m_logNewsPending = false; // the log's worker went on while a handler ran
    bool m_showingBoxes = false;
    // The name the last HELO or EHLO gave: a refusal judged after the connection has gone still
    // quotes it as it was sent.
    QByteArray m_helloName;
    std::optional<SocketError> m_errorBehindReplies; // the connection's, after waiting replies
    // The message whose data is going out; replies wait in m_replies until it has gone.
    std::unique_ptr<MessageDataReader> m_data;
    qsizetype m_dataPieceSize;
    bool m_dataEchoBegun = false;
    bool m_pumping = false;
    bool m_continueScheduled = false;

    // Pipelining, where the secure EHLO offers it.
    bool m_pipelining = false;
    // Commands on the wire whose replies the state machine has not come to yet, oldest first;
    // its own send of the oldest finds it gone out already.
    QByteArrayList m_sentAhead;
    // A command the state machine sent while replies to commands sent ahead were still to come
    // (the QUIT after a refused MAIL, the RSET after every recipient was refused): it goes once
    // they have come, and they are only shown.
    QByteArray m_heldCommand;
    int m_heldTimeoutMs = 0;
    bool m_drainedRecipientTaken = false; // among the replies only shown, a recipient taken
    // The next message, loaded while the end of the data before it awaits its reply; the files
    // passed over on the way are reported once that reply has been judged.
    struct PassedOver {
        QString name;
        QList<OutboxMessage::UnusableRecipient> unusable;
        QString skipReason; // set for a file that looks like mail but cannot be sent as it is
    };
    bool m_nextLoaded = false;
    bool m_nextFound = false;
    qsizetype m_nextFirstIndex = 0; // the outbox cursor before the next message was loaded
    QString m_nextName;
    QList<PassedOver> m_passedOver;
};

} // namespace tandemlark
