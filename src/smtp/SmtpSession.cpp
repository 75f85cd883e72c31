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
#include "outbox/OutboxReader.h"
#include "feedback/StatusSink.h"
#include "files/OutboxListing.h"
#include "net/CertificateCheck.h"
#include "net/Connection.h"
#include "net/Secret.h"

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

void SmtpSession::DataArrival()
{
    {
        const HandlerScope scope(m_handlerDepth);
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
        // reply to it; a server that says more than a reply meanwhile is not listening.
        if (m_replies.size() > maximumReplyLine)
            fail(QStringLiteral("The server sent more than %1 bytes while the message went "
                                "out; the connection was closed.")
                     .arg(maximumReplyLine),
                true);
        return;
    }
    while (m_active && !m_data) {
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
    const bool wasActive = m_active;
    m_active = false;
    m_connection.stopAwaitingReply();
    // A server that would not serve this session may hang up without awaiting QUIT, as one
    // that says 421 does (RFC 5321, section 3.8): its refusal, in the report, is the news.
    const bool hungUpAfterRefusal = wasActive && m_smtpState == AwaitingQuitReply
        && m_report.outboxWasRefused()
        && (number == SocketErrorNumber::ClosedByServer
            || number == SocketErrorNumber::ConnectionReset);
    if (!hungUpAfterRefusal)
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
    if (!m_server.isSubmission())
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
    const int code = replyCode(reply);
    switch (m_smtpState) {
    case AwaitingGreeting:
        if (code != 220) {
            m_report.outboxRefused(reply);
            m_report.notTried(filesNotTried());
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
        send("HELO " + helloName(m_connection.LocalIP()) + crlf, m_replyTimeoutMs);
        return;
    case AwaitingNextMessage:
        if (m_answering == Answering::Hello && code != 250) {
            refuseHello("HELO", reply);
            return;
        }
        // The reply to RSET is not examined: a server that lost the transaction says so at
        // the next MAIL FROM.
        if (m_answering == Answering::EndOfData) {
            if (code == 250)
                m_report.fileSent();
            else
                m_report.messageRefused(reply);
        }
        startNextMessage();
        return;
    case AwaitingMailReply:
        if (code != 250) {
            // The current message and all later files stay unsent in this session.
            m_report.senderRefused(m_reader.message().reversePath, reply);
            m_report.notTried(filesNotTried());
            SendQuit();
            return;
        }
        m_recipient = 0;
        m_acceptedRecipients = 0;
        sendRecipient();
        return;
    case AwaitingRcptReply:
        if (code == 250 || code == 251)
            ++m_acceptedRecipients;
        else
            m_report.recipientRefused(m_reader.message().forwardPaths[m_recipient], reply);
        ++m_recipient;
        if (m_recipient < m_reader.message().forwardPaths.size())
            sendRecipient();
        else
            afterRecipients();
        return;
    case AwaitingDataReply:
        if (code != 354) {
            m_report.dataRefused(reply);
            sendReset();
            return;
        }
        startData();
        return;
    case AwaitingQuitReply:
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
    m_report.helloRefused(verb + ' ' + helloName(m_connection.LocalIP()), reply);
    m_report.notTried(filesNotTried());
    SendQuit();
}

// Takes the next outbox file that has someone to send to (loaded already when it went out in
// a group behind the data before it) and sends its MAIL FROM; a file whose recipient lines
// hold no usable address, and one passed over although it looks like mail, is reported.
void SmtpSession::startNextMessage()
{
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
    m_smtpState = AwaitingMailReply;
    if (m_pipelining && m_sentAhead.isEmpty() && !sendGroup())
        return;
    send("MAIL FROM:<" + m_reader.message().reversePath + ">" + crlf, m_replyTimeoutMs);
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
    if (send("RCPT TO:<" + m_reader.message().forwardPaths[m_recipient] + ">" + crlf,
            m_replyTimeoutMs))
        m_smtpState = AwaitingRcptReply;
}

void SmtpSession::afterRecipients()
{
    if (m_acceptedRecipients == 0) {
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
    if (send("QUIT" + crlf, m_replyTimeoutMs))
        m_smtpState = AwaitingQuitReply;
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
    for (qsizetype index = first; index < listing.count(); ++index)
        names.push_back(listing.entry(index));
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
    if (m_greeted && m_smtpState != AwaitingQuitReply && !endsBeforeLogin()) {
        // Broken off: the open transaction and the files after it.
        if (m_report.fileOpen())
            m_report.brokenOff(m_smtpState == AwaitingNextMessage);
        m_report.notTried(filesNotTried());
    }
    forgetPipelining();
    if (!m_report.isEmpty())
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

void SmtpSession::showPendingBoxes()
{
    const auto boxes = std::exchange(m_pendingBoxes, {});
    for (const auto &[icon, text] : boxes)
        m_boxes.show(icon, text);
}

} // namespace tandemlark
