#include "SmtpSession.h"

#include "OutboxReader.h"
#include "Transparency.h"
#include "net/Connection.h"
#include "window/StatusSink.h"

#include <utility>

namespace tandemlark {

namespace {

const QByteArray crlf("\r\n", 2);

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// "ddd-text": more lines of the same reply follow (RFC 5321, section 4.2.1).
bool isContinuationLine(const char *line, qsizetype length)
{
    return length >= 4 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2])
        && line[3] == '-';
}

// Handlers that show a box do so only once the outermost one is about to return, never
// from within the status box's own change handler.
class HandlerScope {
public:
    explicit HandlerScope(int &depth)
        : m_depth(depth)
    {
        ++m_depth;
    }
    ~HandlerScope() { --m_depth; }
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;

private:
    int &m_depth;
};

} // namespace

SmtpSession::SmtpSession(Connection &connection, StatusSink &status, MessageBoxes &boxes,
    OutboxReader &reader, quint16 port, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_status(status)
    , m_boxes(boxes)
    , m_reader(reader)
    , m_port(port)
{
    connect(&m_connection, &Connection::DataArrival, this, &SmtpSession::DataArrival);
    connect(&m_connection, &Connection::Error, this, &SmtpSession::Error);
    connect(&m_connection, &Connection::Secured, this, &SmtpSession::Secured);
}

void SmtpSession::setReplyTimeouts(int replyMs, int afterDataMs)
{
    m_replyTimeoutMs = replyMs;
    m_dataReplyTimeoutMs = afterDataMs;
}

void SmtpSession::SendMail(const QString &server, const SmtpLogin &login)
{
    if (server.isEmpty()) {
        m_boxes.show(BoxIcon::Exclamation, QStringLiteral("Enter Smtp server name!"));
        return;
    }
    const ParsedServerAddress parsed = parseServerAddress(MailProtocol::Smtp, server);
    if (!parsed.ok()) {
        m_boxes.show(BoxIcon::Exclamation, parsed.error);
        return;
    }
    {
        const HandlerScope scope(m_handlerDepth);
        m_smtpState = AwaitingGreeting;
        // An unfinished session of the last click must not complete its command or message.
        m_connection.Abort();
        m_connection.setLocalPort(0);
        m_reader.rewind();
        m_pending.clear();
        m_replyLineStart = 0;
        m_replyLines = 0;
        m_pendingBoxes.clear();
        m_outsideFailureReported = false;
        m_active = true;
        m_server = *parsed.address;
        m_userName = login.userName.toUtf8();
        m_password = login.password.toUtf8();
        connectTo(m_server);
        m_connection.awaitReply(m_replyTimeoutMs);
    }
    showPendingBoxes();
}

void SmtpSession::reportFailure(const QString &description)
{
    if (m_outsideFailureReported)
        return;
    m_outsideFailureReported = true;
    m_pendingBoxes.push_back(description);
    if (m_handlerDepth == 0)
        showPendingBoxes();
}

void SmtpSession::DataArrival()
{
    {
        const HandlerScope scope(m_handlerDepth);
        m_pending.append(m_connection.GetData());
        if (m_active && m_smtpState == AwaitingTls && !m_pending.isEmpty())
            fail(QStringLiteral("The server sent more after agreeing to STARTTLS, before the "
                                "secure connection was set up; it may have been forged, so the "
                                "session was ended and nothing was sent."));
        QByteArray reply;
        while (m_active && takeReply(reply)) {
            m_status.setText(reply);
            handleReply(reply);
        }
    }
    showPendingBoxes();
}

// The handshake after STARTTLS is done: everything learnt before it is forgotten and asked
// again (RFC 3207, section 4.2).
void SmtpSession::Secured()
{
    {
        const HandlerScope scope(m_handlerDepth);
        if (m_active && m_smtpState == AwaitingTls)
            sayEhlo(AwaitingSecureEhloReply);
    }
    showPendingBoxes();
}

void SmtpSession::Error(qint16 number, const QString &description)
{
    if (number == SocketErrorNumber::ClosedByServer && !m_active)
        return;
    if (number == SocketErrorNumber::ClosedByServer || number == SocketErrorNumber::TimedOut
        || number == SocketErrorNumber::TlsHandshakeFailed
        || number == SocketErrorNumber::CertificateRefused) {
        m_active = false;
        m_connection.stopAwaitingReply();
    }
    m_boxes.show(
        BoxIcon::Critical, QStringLiteral("Winsock Error: #%1\r\n%2").arg(number).arg(description));
}

bool SmtpSession::takeReply(QByteArray &reply)
{
    for (;;) {
        const qsizetype end = m_pending.indexOf(crlf, m_replyLineStart);
        if (end < 0) {
            if (m_pending.size() - m_replyLineStart > maximumReplyLine)
                fail(QStringLiteral("The server sent a reply line longer than %1 bytes; the "
                                    "connection was closed.")
                         .arg(maximumReplyLine));
            return false;
        }
        if (++m_replyLines > maximumReplyLines) {
            fail(QStringLiteral("The server sent a reply of more than %1 lines; the connection "
                                "was closed.")
                     .arg(maximumReplyLines));
            return false;
        }
        const qsizetype lineStart = m_replyLineStart;
        m_replyLineStart = end + crlf.size();
        if (isContinuationLine(m_pending.constData() + lineStart, end - lineStart))
            continue;
        reply = m_pending.left(m_replyLineStart);
        m_pending.remove(0, m_replyLineStart);
        m_replyLineStart = 0;
        m_replyLines = 0;
        return true;
    }
}

void SmtpSession::handleReply(const QByteArray &reply)
{
    switch (m_smtpState) {
    case AwaitingGreeting:
        if (!reply.startsWith("220")) {
            SendQuit();
            return;
        }
        if (m_server.isSubmission()) {
            sayEhlo(m_server.transport() == Transport::StartTls ? AwaitingEhloReply
                                                                : AwaitingSecureEhloReply);
            return;
        }
        m_smtpState = AwaitingNextMessage;
        send("HELO " + m_connection.LocalIP().toLatin1() + crlf, m_replyTimeoutMs);
        return;
    case AwaitingNextMessage:
        if (!m_reader.GetNext()) {
            SendQuit();
            return;
        }
        m_smtpState = AwaitingMailReply;
        send("MAIL FROM:<" + envelopeAddress(m_reader.message().mailFrom) + ">" + crlf,
            m_replyTimeoutMs);
        return;
    case AwaitingMailReply:
        if (!reply.startsWith("250")) {
            SendQuit();
            return;
        }
        if (send("RCPT TO:<" + envelopeAddress(m_reader.message().mailTo) + ">" + crlf,
                m_replyTimeoutMs))
            m_smtpState = AwaitingRcptReply;
        return;
    case AwaitingRcptReply:
        // A refused recipient is not examined here: the server then refuses DATA too.
        m_smtpState = AwaitingDataReply;
        send("DATA" + crlf, m_replyTimeoutMs);
        return;
    case AwaitingDataReply:
        if (!reply.startsWith("354")) {
            // The message stays unsent; RSET clears the transaction, and its reply leads on
            // to the next outbox file.
            if (send("RSET" + crlf, m_replyTimeoutMs))
                m_smtpState = AwaitingNextMessage;
            return;
        }
        if (send(smtpData(m_reader.message().mailText), m_dataReplyTimeoutMs))
            m_smtpState = AwaitingNextMessage;
        return;
    case AwaitingQuitReply:
        m_connection.Close();
        m_active = false;
        return;
    default:
        handleSecureReply(reply);
        return;
    }
}

void SmtpSession::SendQuit()
{
    if (send("QUIT" + crlf, m_replyTimeoutMs))
        m_smtpState = AwaitingQuitReply;
}

bool SmtpSession::send(const QByteArray &command, int timeoutMs)
{
    if (const auto error = m_connection.SendData(command)) {
        fail(error->description);
        return false;
    }
    m_status.setText(command);
    m_connection.awaitReply(timeoutMs);
    return true;
}

void SmtpSession::fail(const QString &description)
{
    m_connection.Close();
    m_active = false;
    m_pendingBoxes.push_back(description);
}

void SmtpSession::showPendingBoxes()
{
    const QStringList boxes = std::exchange(m_pendingBoxes, {});
    for (const QString &description : boxes)
        m_boxes.show(BoxIcon::Critical, description);
}

} // namespace tandemlark
