// SPDX-License-Identifier: GPL-3.0-or-later
// The SMTP send session's one state machine: handleReply judges every reply by the state the
// session is in (the secure states handed on to handleSecureReply), sends the plain session's
// commands (HELO, MAIL FROM, RCPT TO, DATA, RSET, QUIT) and ends the session with its report
// and boxes. Not here: how whole replies are gathered from the bytes (SmtpReply), the message
// data going out after 354 (SmtpSessionData.cpp), the connection of each form, EHLO, STARTTLS
// and the login (SmtpSessionSecure.cpp).
#include "SmtpSession.h"

#include "HandlerScope.h"
#include "HelloName.h"
#include "MessageDataReader.h"
#include "MessageSize.h"
#include "SmtpLog.h"
#include "feedback/StatusSink.h"
#include "files/OutboxListing.h"
#include "net/CertificateCheck.h"
#include "net/Connection.h"
#include "net/Secret.h"
#include "outbox/OutboxReader.h"

#include <utility>

namespace tandemlark {

namespace {

const QByteArray crlf("\r\n", 2);

// Whether the message's file, when it is sent from one, is still as its header was read.
TextStatus checkFile(const OutboxMessage &message)
{
    return message.textFile ? message.textFile->check() : std::nullopt;
}

} // namespace

SmtpSession::SmtpSession(Connection &connection, StatusSink &status, MessageBoxes &boxes,
    OutboxReader &reader, quint16 port, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_status(status)
    , m_boxes(boxes)
    , m_reader(reader)
    , m_port(port)
    , m_dataPieceSize(MessageDataReader::defaultPieceSize)
{
    connect(&m_connection, &Connection::DataArrival, this, &SmtpSession::DataArrival);
    connect(&m_connection, &Connection::Error, this, &SmtpSession::Error);
    connect(&m_connection, &Connection::Secured, this, &SmtpSession::Secured);
    connect(&m_connection, &Connection::BytesWritten, this, &SmtpSession::continueData);
}

SmtpSession::~SmtpSession()
{
    wipeCredentials();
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
    // AUTH PLAIN separates the user name from the password by a NUL: one inside either would
    // move the fields, and the server would read another name or password than was typed.
    const bool logsIn = parsed.address->isSubmission() && !login.userName.isEmpty();
    if (logsIn && (login.userName.contains(QChar(0)) || login.password.contains(QChar(0)))) {
        m_boxes.show(BoxIcon::Exclamation,
            QStringLiteral("Send Mail logs in with the user name and password of the Download "
                           "Mail frame, and they cannot hold a NUL character."));
        return;
    }
    {
        const HandlerScope scope(m_handlerDepth);
        abandonData();
        m_smtpState = AwaitingGreeting;
        // An unfinished session of the last click must not complete its command or message.
        m_connection.Abort();
        m_connection.setLocalPort(0);
        m_reader.rewind();
        m_replies.clear();
        m_pendingBoxes.clear();
        m_outsideFailureReported = false;
        m_report.clear();
        m_greeted = false;
        m_ended = false;
        m_answering = Answering::Hello;
        forgetPipelining();
        m_deliveredOnConnection = 0;
        m_connectionNumber = 1;
        m_reconnectAfterQuit = false;
        m_resumeMessage = false;
        m_sizeLimit = -1;
        m_sizeOfFile = -1;
        m_toldWhatWasLeft = false;
        m_hangUpBox.clear();
        m_awaitingLog = false;
        m_readingHeldForLog = false; // a new connection reads from the start
        m_errorBehindReplies.reset();
        m_active = true;
        m_server = *parsed.address;
        wipeCredentials(); // an unfinished session's, before they are replaced
        m_userName = login.userName.toUtf8();
        m_password = login.password.toUtf8();
        connectTo(m_server);
        m_connection.awaitReply(greetingTimeoutMs(
            MailProtocol::Smtp, m_server, m_server.connectPort(m_port), m_replyTimeoutMs));
    }
    showPendingBoxes();
}

void SmtpSession::reportFailure(const QString &description)
{
    if (m_outsideFailureReported)
        return;
    m_outsideFailureReported = true;
    m_pendingBoxes.push_back({ BoxIcon::Critical, description });
    if (m_handlerDepth == 0)
        showPendingBoxes();
}

void SmtpSession::setLog(const SmtpLog *log)
{
    if (m_log)
        disconnect(m_log, nullptr, this, nullptr);
    m_log = log;
    if (m_log)
        connect(m_log, &SmtpLog::progressed, this, &SmtpSession::logProgressed);
}

// Replies wait while what was shown before them is still on its way to the log's file.
bool SmtpSession::logIsBehindTheReplies()
{
    m_awaitingLog = m_log && !m_replies.isEmpty() && !m_log->holdsEverything();
    return m_awaitingLog;
}

// The log's worker went on: the replies that waited for it are judged, and a message's data
// that waited for it goes on, each as a handler of its own, never inside another one (a box's
// event loop may deliver the log's news).
void SmtpSession::logProgressed()
{
    if (!m_active || !m_log)
        return;
    const bool replies = m_awaitingLog && m_log->holdsEverything();
    const bool data = m_data && !m_pumping && !m_log->isBehind();
    const bool reading = m_readingHeldForLog && m_log->holdsEverything();
    if (!replies && !data && !reading)
        return;
    if (m_handlerDepth > 0 || m_showingBoxes) {
        m_logNewsPending = true;
        return;
    }
    if (reading) {
        // What waited is delivered as an event of the connection's.
        m_readingHeldForLog = false;
        m_connection.holdReading(false);
        if (!replies && !data)
            return;
    }
    if (data) {
        resumeData();
        return;
    }
    {
        const HandlerScope scope(m_handlerDepth);
        handlePendingReplies();
    }
    if (!m_awaitingLog && m_errorBehindReplies) {
        const SocketError error = *std::exchange(m_errorBehindReplies, std::nullopt);
        Error(error.number, error.description);
    }
    showPendingBoxes();
}

void SmtpSession::DataArrival()
{
    {
        const HandlerScope scope(m_handlerDepth);
        m_status.commit();
        if (m_active && !m_data && m_log && !m_log->holdsEverything()) {
            // What came stays with the connection, and a failure that followed it behind it,
            // until the log holds what came before (logProgressed()).
            m_readingHeldForLog = true;
            m_connection.holdReading(true);
            return;
        }
        m_replies.append(m_connection.GetData());
        if (m_active && m_smtpState == AwaitingTls && !m_replies.isEmpty())
            fail(QStringLiteral("The server sent more after agreeing to STARTTLS, before the "
                                "secure connection was set up; it may have been forged, so the "
                                "session was ended and nothing was sent."));
        handlePendingReplies();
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

void SmtpSession::handlePendingReplies()
{
    if (m_data) {
        // A reply before the end of the data is taken once the data has gone out, as the
        // reply to it; a server that says more than a reply meanwhile is not listening. A
        // 421 is the exception: the server is closing, and no more of the message goes.
        ReplyGatherer ahead = m_replies;
        const ReplyGatherer::Taken early = ahead.take();
        if (early.reply && closesConnection(*early.reply)) {
            m_replies = ahead;
            abandonData();
            m_status.setText(*early.reply);
            serverClosing(*early.reply);
            return;
        }
        if (m_replies.size() > maximumReplyLine)
            fail(QStringLiteral("The server sent more than %1 bytes while the message went "
                                "out; the connection was closed.")
                     .arg(maximumReplyLine),
                true);
        return;
    }
    while (m_active && !m_data) {
        m_status.commit(); // what the last reply led to is in the log before the next is judged
        if (logIsBehindTheReplies())
            return; // judged once the log's worker has written it (logProgressed())
        const ReplyGatherer::Taken taken = m_replies.take();
        if (!taken.refusal.isEmpty()) {
            fail(taken.refusal);
            return;
        }
        if (!taken.reply)
            return;
        m_status.setText(*taken.reply);
        if (m_heldCommand.isEmpty())
            handleReply(*taken.reply);
        else
            drainReply(*taken.reply);
    }
}

// Every error ends the connection, so no more replies of this session will come: the session
// has ended before its box opens (a box runs an event loop, a new click included).
void SmtpSession::Error(qint16 number, const QString &description)
{
    if (number == SocketErrorNumber::ClosedByServer && !m_active)
        return;
    if (m_active && m_awaitingLog) {
        // The replies that came before it are judged first, as they would have been had the
        // log taken no time (logProgressed()).
        m_errorBehindReplies = SocketError { number, description };
        return;
    }
    const bool hungUp = number == SocketErrorNumber::ClosedByServer
        || number == SocketErrorNumber::ConnectionReset;
    if (m_active && hungUp && m_smtpState == AwaitingQuitReply && m_reconnectAfterQuit) {
        // Gone without answering the QUIT that ends a connection past its limit of messages.
        reconnect();
        return;
    }
    const bool wasActive = m_active;
    m_active = false;
    m_connection.stopAwaitingReply();
    // A server that would not serve this session may hang up without awaiting QUIT, as one
    // that says 421 does (RFC 5321, section 3.8): its refusal, in the report, is the news.
    const bool hungUpAfterRefusal = wasActive && m_smtpState == AwaitingQuitReply
        && m_report.outboxWasRefused()
        && (number == SocketErrorNumber::ClosedByServer
            || number == SocketErrorNumber::ConnectionReset);
    // A server that hangs up in the middle of the session: the one box says so and what was
    // left undelivered.
    const bool hungUpMidSession = wasActive && hungUp && !hungUpAfterRefusal && m_greeted
        && (m_smtpState != AwaitingQuitReply || m_resumeMessage) && !endsBeforeLogin();
    if (hungUpMidSession)
        m_hangUpBox = socketErrorText(number, description, wasActive);
    else if (!hungUpAfterRefusal)
        m_pendingBoxes.push_back(
            { BoxIcon::Critical, socketErrorText(number, description, wasActive) });
    if (wasActive)
        endSession();
    if (m_handlerDepth == 0)
        showPendingBoxes();
}

// The box of a socket error: the job and the server, the words of the error, and for a
// session under way what the user may do about it.
QString SmtpSession::socketErrorText(qint16 number, const QString &description, bool explain) const
{
    return socketErrorBox(MailProtocol::Smtp, m_server, m_server.connectPort(m_port), number,
        explain ? explained(number, description) : description);
}

// The words of a socket error, and what the user may do about the usual mistakes: a secure
// form pointed at a plain port, a plain or STARTTLS form at a port of TLS from the first byte,
// a refused certificate.
QString SmtpSession::explained(qint16 number, const QString &description) const
{
    // A refused certificate's box keeps to its two paragraphs: why, and what to do.
    QString text = number == SocketErrorNumber::CertificateRefused && endsBeforeLogin()
        ? refusalSayingNothingSent(description)
        : withNothingSentBeforeLogin(description);
    const QString advice = adviceOnFailure(
        MailProtocol::Smtp, m_server, m_server.connectPort(m_port), number, m_greeted);
    if (!advice.isEmpty())
        text += QStringLiteral("\r\n") + advice;
    return text;
}

// A secure form that ends before its login has sent no mail; its failure box says so, and no
// second box lists the files as not tried. The refusals of the secure steps say it already.
QString SmtpSession::withNothingSentBeforeLogin(const QString &description) const
{
    if (!endsBeforeLogin()
        || description.contains(QLatin1String("nothing was sent"), Qt::CaseInsensitive))
        return description;
    return description
        + QStringLiteral("\r\nNothing was sent: the session ended before the login.");
}

bool SmtpSession::endsBeforeLogin() const
{
    if (!m_server.isSubmission() || m_connectionNumber > 1)
        return false;
    switch (m_smtpState) {
    case AwaitingGreeting:
    case AwaitingEhloReply:
    case AwaitingStartTlsReply:
    case AwaitingTls:
    case AwaitingSecureEhloReply:
    case AwaitingAuthReply:
    case AwaitingLoginUserPrompt:
    case AwaitingLoginPasswordPrompt:
        return true;
    default:
        return false;
    }
}

void SmtpSession::wipeCredentials()
{
    wipe(m_userName);
    wipe(m_password);
}

void SmtpSession::handleReply(const QByteArray &reply)
{
    if (closesConnection(reply) && m_smtpState != AwaitingQuitReply) {
        serverClosing(reply);
        return;
    }
    const int code = replyCode(reply);
    switch (m_smtpState) {
    case AwaitingGreeting:
        if (code != 220) {
            if (m_connectionNumber > 1)
                m_report.newConnectionRefused(reply);
            else
                m_report.outboxRefused(reply);
            m_report.notTried(filesNotTried());
            m_toldWhatWasLeft = true;
            SendQuit();
            return;
        }
        m_greeted = true;
        if (m_server.isSubmission()) {
            sayEhlo(m_server.transport() == Transport::StartTls ? AwaitingEhloReply
                                                                : AwaitingSecureEhloReply);
            return;
        }
        m_smtpState = AwaitingNextMessage;
        m_answering = Answering::Hello;
        m_helloName = helloName(m_connection.LocalIP());
        send("HELO " + m_helloName + crlf, m_replyTimeoutMs);
        return;
    case AwaitingNextMessage:
        if (m_answering == Answering::Hello && code != 250) {
            refuseHello("HELO", reply);
            return;
        }
        // The reply to RSET is not examined: a server that lost the transaction says so at
        // the next MAIL FROM.
        if (m_answering == Answering::EndOfData) {
            if (code == 250) {
                ++m_deliveredOnConnection;
                if (!m_deferredRecipients.isEmpty()) {
                    // The same message again, to the recipients the server would not take
                    // in this transaction.
                    m_report.deliveredToSome();
                    m_pendingRecipients.clear();
                    for (const auto &deferred : std::as_const(m_deferredRecipients))
                        m_pendingRecipients.push_back(deferred.first);
                    startTransaction();
                    return;
                }
                m_report.fileSent();
            } else {
                m_report.messageRefused(reply);
            }
        }
        startNextMessage();
        return;
    case AwaitingMailReply:
        if (code != 250) {
            // A server that has taken a message on this connection and puts off the next
            // may take no more on one connection: the rest go on a new one.
            if (isTemporaryRefusal(reply) && m_deliveredOnConnection > 0) {
                goOnOnNewConnection(true);
                return;
            }
            // The current message and all later files stay unsent in this session.
            m_report.senderRefused(m_reader.message().reversePath, reply);
            m_report.notTried(filesNotTried());
            m_toldWhatWasLeft = true;
            SendQuit();
            return;
        }
        m_recipient = 0;
        m_acceptedRecipients = 0;
        sendRecipient();
        return;
    case AwaitingRcptReply: {
        const QByteArray &path = m_transactionRecipients[m_recipient];
        if (code == 250 || code == 251) {
            ++m_acceptedRecipients;
        } else if (refusesTooManyRecipients(reply)) {
            m_deferredRecipients.push_back({ path, reply });
            m_recipientLimitReached = true;
        } else {
            m_report.recipientRefused(path, reply);
        }
        ++m_recipient;
        if (m_recipient < m_transactionRecipients.size()) {
            // Past the server's limit only the recipients already on the wire are answered;
            // the rest wait for the next transaction.
            if (!m_recipientLimitReached || recipientAlreadySent()) {
                sendRecipient();
                return;
            }
            for (qsizetype rest = m_recipient; rest < m_transactionRecipients.size(); ++rest)
                m_deferredRecipients.push_back({ m_transactionRecipients[rest], reply });
        }
        afterRecipients();
        return;
    }
    case AwaitingDataReply:
        if (code != 354) {
            m_report.dataRefused(reply);
            sendReset();
            return;
        }
        startData();
        return;
    case AwaitingQuitReply:
        if (m_reconnectAfterQuit) {
            reconnect();
            return;
        }
        m_connection.Close();
        m_active = false;
        endSession();
        return;
    default:
        handleSecureReply(reply);
        return;
    }
}

// A server that refuses the client's HELO or EHLO (Exim's helo_verify_hosts, Postfix's
// smtpd_helo_restrictions without a delayed reject) would refuse every MAIL FROM after it
// too, with words that seem to blame the sender: the session ends here, with QUIT, and the
// box quotes the refusal of the greeting itself.
void SmtpSession::refuseHello(const QByteArray &verb, const QByteArray &reply)
{
    if (m_connectionNumber > 1)
        m_report.newConnectionRefused(reply);
    else
        m_report.helloRefused(verb + ' ' + m_helloName, reply); // as it was sent
    m_report.notTried(filesNotTried());
    m_toldWhatWasLeft = true;
    if (!closesConnection(reply))
        SendQuit();
}

// A 421: the server is closing the connection (RFC 5321, section 3.8) and reads nothing
// more, so no command follows, QUIT included. Refusing a message after one was taken on this
// connection, it only ends the connection: the session goes on on a new one.
void SmtpSession::serverClosing(const QByteArray &reply)
{
    if (m_smtpState == AwaitingMailReply && m_deliveredOnConnection > 0) {
        goOnOnNewConnection(false);
        return;
    }
    switch (m_smtpState) {
    case AwaitingGreeting:
        if (m_connectionNumber > 1)
            m_report.newConnectionRefused(reply);
        else
            m_report.outboxRefused(reply);
        break;
    case AwaitingEhloReply:
    case AwaitingSecureEhloReply:
        refuseHello("EHLO", reply);
        break;
    case AwaitingStartTlsReply:
        handleSecureReply(reply); // refused STARTTLS: ended without a command
        return;
    case AwaitingAuthReply:
    case AwaitingLoginUserPrompt:
    case AwaitingLoginPasswordPrompt:
        m_pendingBoxes.push_back({ BoxIcon::Critical,
            QStringLiteral("The server %1 refused the login, so nothing was sent: %2")
                .arg(m_server.host, QString::fromLocal8Bit(reply.trimmed())) });
        m_toldWhatWasLeft = true; // nothing was sent; no second box lists the files
        break;
    case AwaitingNextMessage:
        if (m_answering == Answering::Hello) {
            refuseHello("HELO", reply);
            break;
        }
        m_report.serverEnded(reply);
        break;
    default:
        m_report.serverEnded(reply);
        break;
    }
    if (!m_toldWhatWasLeft) {
        m_report.notTried(filesNotTried());
        m_toldWhatWasLeft = true;
    }
    m_connection.Close();
    m_active = false;
    endSession();
}

// Ends this connection, with QUIT where the server still reads commands, and goes on with the
// current message on a new one.
void SmtpSession::goOnOnNewConnection(bool quitFirst)
{
    m_resumeMessage = true;
    if (quitFirst) {
        m_reconnectAfterQuit = true;
        SendQuit();
        return;
    }
    reconnect();
}

// The same server again, greeted as at the start; smtp.log goes on with the new exchange.
void SmtpSession::reconnect()
{
    m_reconnectAfterQuit = false;
    m_connection.Close();
    m_replies.clear();
    forgetPipelining();
    m_sizeLimit = -1;
    m_deliveredOnConnection = 0;
    ++m_connectionNumber;
    m_smtpState = AwaitingGreeting;
    m_answering = Answering::Hello;
    connectTo(m_server);
    m_connection.awaitReply(greetingTimeoutMs(
        MailProtocol::Smtp, m_server, m_server.connectPort(m_port), m_replyTimeoutMs));
}

// Takes the next outbox file that has someone to send to (loaded already when it went out in
// a group behind the data before it) and sends its MAIL FROM; a file whose recipient lines
// hold no usable address, and one passed over although it looks like mail, is reported.
void SmtpSession::startNextMessage()
{
    if (std::exchange(m_resumeMessage, false)) {
        startTransaction(); // the message that the last connection did not take
        return;
    }
    for (;;) {
        if (!m_nextLoaded)
            loadNextMessage();
        m_nextLoaded = false;
        for (const PassedOver &file : std::exchange(m_passedOver, {})) {
            if (!file.skipReason.isEmpty()) {
                m_report.fileSkipped(file.name, file.skipReason);
                continue;
            }
            m_report.startFile(file.name, file.unusable);
            m_report.noUsableRecipient();
        }
        if (!m_nextFound) {
            SendQuit();
            return;
        }
        m_report.startFile(m_nextName, m_reader.message().unusableRecipients);
        if (!tooLargeForTheServer())
            break;
    }
    m_pendingRecipients = m_reader.message().forwardPaths;
    startTransaction();
}

// One transaction of the current message, to the recipients that do not have it yet.
void SmtpSession::startTransaction()
{
    m_transactionRecipients = m_pendingRecipients;
    m_deferredRecipients.clear();
    m_recipientLimitReached = false;
    m_smtpState = AwaitingMailReply;
    if (m_pipelining && m_sentAhead.isEmpty() && !sendGroup())
        return;
    send(mailCommand(), m_replyTimeoutMs);
}

// MAIL FROM, with the message's size where the server asked for it (RFC 1870).
QByteArray SmtpSession::mailCommand() const
{
    const OutboxMessage &message = m_reader.message();
    QByteArray command = "MAIL FROM:<" + message.reversePath + ">";
    if (m_sizeLimit >= 0)
        command += " SIZE=" + QByteArray::number(currentMessageSize());
    return command + crlf;
}

// A message held in memory is counted through once, however often its size is asked for.
qint64 SmtpSession::currentMessageSize() const
{
    if (m_sizeOfFile != m_reader.fileIndex()) {
        m_messageSize = messageSize(m_reader.message());
        m_sizeOfFile = m_reader.fileIndex();
    }
    return m_messageSize;
}

// A message larger than the server announced it takes is not offered to it: the server
// would only refuse it, after all of it had gone out.
bool SmtpSession::tooLargeForTheServer()
{
    if (m_sizeLimit <= 0)
        return false;
    const qint64 size = currentMessageSize();
    if (size <= m_sizeLimit)
        return false;
    m_report.tooLarge(size, m_sizeLimit);
    return true;
}

// Moves the outbox cursor to the next file that has someone to send to; the files passed
// over on the way are kept for the report, which must tell them after the file before them.
bool SmtpSession::loadNextMessage()
{
    m_nextLoaded = true;
    m_nextFirstIndex = m_reader.fileIndex();
    m_passedOver.clear();
    for (;;) {
        const bool loaded = m_reader.GetNext();
        for (SkippedFile &skipped : m_reader.takeSkippedFiles())
            m_passedOver.push_back({ std::move(skipped.name), {}, std::move(skipped.reason) });
        if (!loaded) {
            m_nextFound = false;
            return false;
        }
        const OutboxMessage &message = m_reader.message();
        if (!message.forwardPaths.isEmpty()) {
            m_nextName = currentFileName();
            m_nextFound = true;
            return true;
        }
        m_passedOver.push_back({ currentFileName(), message.unusableRecipients, {} });
    }
}

// One RCPT TO per recipient (RFC 5321, section 3.3), each reply judged before the next.
void SmtpSession::sendRecipient()
{
    if (send("RCPT TO:<" + m_transactionRecipients[m_recipient] + ">" + crlf, m_replyTimeoutMs))
        m_smtpState = AwaitingRcptReply;
}

// Whether the next recipient's RCPT TO went out in a group already, ahead of its reply.
bool SmtpSession::recipientAlreadySent() const
{
    return !m_sentAhead.isEmpty() && m_sentAhead.front().startsWith("RCPT ");
}

void SmtpSession::afterRecipients()
{
    if (m_acceptedRecipients == 0) {
        // A server that takes not one recipient would take none in the next transaction
        // either: those it put off are refused as well.
        for (const auto &[path, reply] : std::as_const(m_deferredRecipients))
            m_report.recipientRefused(path, reply);
        m_deferredRecipients.clear();
        // DATA would only be refused: RSET ends the transaction, the next file follows.
        m_report.everyRecipientRefused();
        sendReset();
        return;
    }
    // The last moment at which the transaction can still be backed out of: after 354 only
    // breaking off the connection keeps a changed file from being taken.
    if (const TextStatus fault = checkFile(m_reader.message())) {
        m_report.textFault(*fault, false);
        sendReset();
        return;
    }
    m_smtpState = AwaitingDataReply;
    send("DATA" + crlf, m_replyTimeoutMs);
}

// RSET clears the transaction; its reply leads on to the next outbox file.
void SmtpSession::sendReset()
{
    if (send("RSET" + crlf, m_replyTimeoutMs)) {
        m_smtpState = AwaitingNextMessage;
        m_answering = Answering::Reset;
    }
}

void SmtpSession::SendQuit()
{
    if (send("QUIT" + crlf, m_replyTimeoutMs)) {
        m_smtpState = AwaitingQuitReply;
        m_report.quitSent();
    }
}

bool SmtpSession::send(const QByteArray &command, int timeoutMs)
{
    if (!m_sentAhead.isEmpty()) {
        takeSentAhead(command, timeoutMs);
        return true;
    }
    if (!sendOrFail(command))
        return false;
    m_status.setText(command);
    m_connection.awaitReply(timeoutMs);
    return true;
}

// Hands bytes to the connection; one it can no longer take ends the session with the socket
// error's box, whatever was being sent.
bool SmtpSession::sendOrFail(const QByteArray &bytes)
{
    const auto error = m_connection.SendData(bytes);
    if (error)
        fail(socketErrorText(error->number, error->description));
    return !error;
}

void SmtpSession::fail(const QString &description, bool discardUnsent)
{
    if (discardUnsent)
        m_connection.Abort();
    else
        m_connection.Close();
    m_active = false;
    m_pendingBoxes.push_back({ BoxIcon::Critical, withNothingSentBeforeLogin(description) });
    endSession();
}

QString SmtpSession::currentFileName() const
{
    return m_reader.listing().entry(m_reader.fileIndex() - 1);
}

QStringList SmtpSession::filesNotTried() const
{
    const OutboxListing &listing = m_reader.listing();
    QStringList names;
    // A message loaded to go in a group behind the data before it has not been tried yet.
    const qsizetype first = m_nextLoaded ? m_nextFirstIndex : m_reader.fileIndex();
    // Only the files a new Send Mail would send: a note in the outbox was never going to be.
    for (qsizetype index = first; index < listing.count(); ++index) {
        if (m_reader.wouldBeSent(index))
            names.push_back(listing.entry(index));
    }
    return names;
}

// The session is over, by QUIT's reply or by a failure: what was not delivered goes into one
// box, after the boxes of the failure.
void SmtpSession::endSession()
{
    abandonData();
    m_reader.release();
    wipeCredentials(); // the login is over, whichever way the session went
    if (m_ended)
        return;
    m_ended = true;
    if (m_greeted && (m_smtpState != AwaitingQuitReply || m_resumeMessage) && !endsBeforeLogin()
        && !m_toldWhatWasLeft) {
        // Broken off: the open transaction and the files after it.
        if (m_report.fileOpen())
            m_report.brokenOff(m_smtpState == AwaitingNextMessage);
        m_report.notTried(filesNotTried());
    }
    forgetPipelining();
    const QString hangUp = std::exchange(m_hangUpBox, {});
    if (!hangUp.isEmpty())
        m_pendingBoxes.push_back(
            { BoxIcon::Critical, m_report.isEmpty() ? hangUp : hangUp + u'\n' + m_report.text() });
    else if (!m_report.isEmpty())
        m_pendingBoxes.push_back({ BoxIcon::Exclamation, m_report.text() });
    reportDelivered();
}

// Only a session that ended with QUIT's reply and has no box to show ended well: every file it
// tried went to every recipient.
void SmtpSession::reportDelivered()
{
    if (!m_outcomes || m_smtpState != AwaitingQuitReply || !m_pendingBoxes.isEmpty()
        || m_outsideFailureReported || !m_report.isEmpty())
        return;
    const QString outbox = m_reader.listing().path();
    const QStringList &delivered = m_report.deliveredFiles();
    QString text;
    if (delivered.isEmpty()) {
        text = QStringLiteral("nothing to send in %1 (no .eml or .txt file with From and To "
                              "lines)")
                   .arg(folderAsShown(outbox));
    } else {
        constexpr qsizetype namesShown = 5;
        QStringList names = delivered.first(qMin(namesShown, delivered.size()));
        if (delivered.size() > namesShown)
            names.push_back(QStringLiteral("%1 more").arg(delivered.size() - namesShown));
        text = countOf(delivered.size(), QStringLiteral("message"), QStringLiteral("messages"))
            + QStringLiteral(" delivered (%1); ").arg(names.join(QStringLiteral(", ")))
            + (delivered.size() == 1 ? QStringLiteral("the file stays in the outbox")
                                     : QStringLiteral("the files stay in the outbox"));
    }
    m_outcomes->finished({ Job::SendMail, text, outbox });
}

// The end of a handler: what it showed is recorded before anything else happens.
void SmtpSession::showPendingBoxes()
{
    m_status.commit();
    const auto boxes = std::exchange(m_pendingBoxes, {});
    const bool showing = std::exchange(m_showingBoxes, true);
    for (const auto &[icon, text] : boxes)
        m_boxes.show(icon, text);
    m_showingBoxes = showing;
    if (!m_showingBoxes && m_handlerDepth == 0 && std::exchange(m_logNewsPending, false))
        QMetaObject::invokeMethod(this, &SmtpSession::logProgressed, Qt::QueuedConnection);
}

} // namespace tandemlark
