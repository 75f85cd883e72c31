#pragma once

#include "net/ServerAddress.h"
#include "window/MessageBoxes.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

namespace tandemlark {

class Connection;
class OutboxReader;
class StatusSink;

// The login for smtps:// and submission://: the account of the Download Mail frame, which a
// provider's account shares for sending.
struct SmtpLogin {
    QString userName;
    QString password;
};

// Sends every sendable outbox file on one SMTP connection (RFC 5321 subset: HELO, MAIL FROM,
// one RCPT TO, DATA, RSET, QUIT). Each complete reply and each command is shown in the
// status box, which is what the SMTP log records.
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
        AwaitingRcptReply = 3,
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
    // A reply line is at most 512 octets (RFC 5321, section 4.5.3.1.5) and real replies run
    // to a few dozen lines; far beyond either the server is hostile.
    static constexpr qsizetype maximumReplyLine = 64 * 1024;
    static constexpr int maximumReplyLines = 1000;

    SmtpSession(Connection &connection, StatusSink &status, MessageBoxes &boxes,
        OutboxReader &reader, quint16 port = defaultPort, QObject *parent = nullptr);

    // server: the text of the server box (HOST, smtp://, smtps:// or submission://).
    void SendMail(const QString &server, const SmtpLogin &login = {});
    void setReplyTimeouts(int replyMs, int afterDataMs);

    // A failure outside the session that it should report, such as a log that cannot be
    // written; reported once per session, after the running handler.
    void reportFailure(const QString &description);

    qint32 smtpState() const { return m_smtpState; }
    bool isActive() const { return m_active; }

private:
    void DataArrival();
    void Error(qint16 number, const QString &description);

    bool takeReply(QByteArray &reply);
    void handleReply(const QByteArray &reply);
    void connectTo(const ServerAddress &server);
    void Secured();
    void handleSecureReply(const QByteArray &reply);
    void sayEhlo(State next);
    void startTls();
    void logIn(const QByteArray &ehloReply);
    bool sendMasked(const QByteArray &command, const QByteArray &echo);
    void SendQuit();
    bool send(const QByteArray &command, int timeoutMs);
    void fail(const QString &description);
    void showPendingBoxes();

    Connection &m_connection;
    StatusSink &m_status;
    MessageBoxes &m_boxes;
    OutboxReader &m_reader;
    const quint16 m_port;
    int m_replyTimeoutMs = defaultReplyTimeoutMs;
    int m_dataReplyTimeoutMs = defaultDataReplyTimeoutMs;

    qint32 m_smtpState = AwaitingGreeting;
    ServerAddress m_server;
    QByteArray m_userName; // UTF-8, as SASL wants it (RFC 4616)
    QByteArray m_password;
    bool m_active = false;
    int m_handlerDepth = 0;
    QByteArray m_pending;
    qsizetype m_replyLineStart = 0; // start of the first line not yet known to be complete
    int m_replyLines = 0;
    QStringList m_pendingBoxes; // shown once the outermost handler is done
    bool m_outsideFailureReported = false;
};

} // namespace tandemlark
