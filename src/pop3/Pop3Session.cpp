// SPDX-License-Identifier: GPL-3.0-or-later
// The POP3 session's one state machine: Get Mail, the greeting, the login (USER and PASS),
// STAT, each reply judged by the state it answers, errors and the end of the session. The
// messages themselves as they come in (RETR, storing, DELE, the sync before QUIT) are
// Pop3SessionMessages.cpp's.
#include "Pop3Session.h"

#include "Pop3Text.h"

#include "feedback/ForeignText.h"
#include "feedback/StatusSink.h"
#include "net/Connection.h"
#include "net/Secret.h"
#include "net/ServerAddress.h"
#include "store/MessageStore.h"

#include <algorithm>
#include <utility>

namespace tandemlark {

using pop3text::crlf;
using pop3text::shortened;

namespace {

bool holdsLineBreak(const QString &text)
{
    return text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(0));
}

bool isDecimalInteger(const QByteArray &text)
{
    const QByteArray digits = text.startsWith('-') || text.startsWith('+') ? text.mid(1) : text;
    return !digits.isEmpty()
        && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

Pop3Session::Pop3Session(Connection &connection, StatusSink &status, MessageBoxes &boxes,
    MessageStore &store, quint16 port, QObject *parent)
    : QObject(parent)
    , m_connection(connection)
    , m_status(status)
    , m_boxes(boxes)
    , m_store(store)
    , m_port(port)
    , m_decoder(
          [this](QByteArrayView bytes) {
              m_writeError = m_store.writeMessage(m_feeding, bytes);
              return !m_writeError;
          },
          std::nullopt) // the store keeps the digest it needs
{
    connect(&m_connection, &Connection::DataArrival, this, &Pop3Session::DataArrival);
    connect(&m_connection, &Connection::Error, this, &Pop3Session::Error);
    connect(&m_syncWatcher, &QFutureWatcherBase::finished, this, &Pop3Session::syncFinished);
    m_store.setWritesProgressed([this] { writesProgressed(); });
}

Pop3Session::~Pop3Session()
{
    m_store.setWritesProgressed({});
    wipeCredentials();
}

void Pop3Session::GetMail(const Pop3Login &login)
{
    // A form that cannot be read is the user's to mend, before any connection is touched.
    const ParsedServerAddress server = parseServerAddress(MailProtocol::Pop3, login.host);
    if (!server.ok()) {
        m_boxes.show(BoxIcon::Exclamation, server.error);
        return;
    }
    // A line break would end the command early and put a second one on the wire.
    if (holdsLineBreak(login.userName) || holdsLineBreak(login.password)) {
        m_boxes.show(BoxIcon::Exclamation,
            QStringLiteral("The user name and the password cannot hold line breaks."));
        return;
    }
    m_popState = AwaitingGreeting;
    // An unfinished session of the last click must not complete its command or message.
    m_connection.Abort();
    m_connection.setLocalPort(0);
    // Nothing of a session that broke off may reach a file of this one.
    m_mailBuffer.clear();
    m_pending.clear();
    m_lineScanFrom = 0;
    m_messageStarted = false;
    m_decoder.reset();
    m_store.abandonMessage();
    m_writeError.reset();
    m_storing = false;
    if (std::exchange(m_readingHeld, false))
        m_connection.holdReading(false);
    // A sync still under way is taken back and sends no QUIT; this session's own sync takes
    // over what it had not yet flushed.
    m_syncing = false;
    m_deleReplyBeforeQuit = false;
    m_capaListed = false;
    m_capaLines = 0;
    m_offersPipelining = false;
    m_pipelining = false;
    m_expected.clear();
    m_retrInFlight = 0;
    m_nextRetr = 0;
    m_queued.clear();
    m_box.reset();
    m_store.beginSession();
    wipeCredentials(); // an unfinished session's, before they are replaced
    m_userName = login.userName.toLocal8Bit();
    m_password = login.password.toLocal8Bit();
    m_passwordLength = login.password.size();
    m_active = true;
    m_server = *server.address;
    connectTo(m_server);
    m_connection.awaitReply(greetingTimeoutMs(
        MailProtocol::Pop3, m_server, m_server.connectPort(m_port), m_replyTimeoutMs));
}

// A plain host name is the session of old, on the session's own port; pop3s:// is TLS from
// the first byte, so the password never travels in plain text.
void Pop3Session::connectTo(const ServerAddress &server)
{
    switch (server.form) {
    case ServerAddress::Form::Pop3s:
        m_connection.ConnectSecure(server.host, server.port);
        return;
    case ServerAddress::Form::Pop3:
        m_connection.Connect(server.host, server.port);
        return;
    default:
        m_connection.Connect(server.host, m_port);
        return;
    }
}

void Pop3Session::DataArrival()
{
    const QByteArray piece = m_connection.GetData();
    if (!m_active)
        return;
    // While a message arrives the box shows each piece as it came; it shares the piece's
    // bytes, which go on to the message's file without a copy.
    if (m_popState == Retrieving)
        m_status.setText(piece);
    m_pending.append(piece);
    processPending();
    // What the replies of this event called for goes out in one write; while the store finishes
    // a message, together with what the messages after it call for.
    if (!m_storing)
        flushQueued();
    holdWhileWriting();
    showBox();
}

void Pop3Session::showBox()
{
    if (m_box) {
        const Box box = *std::exchange(m_box, std::nullopt);
        m_boxes.show(box.icon, box.text, box.title);
    }
}

void Pop3Session::Error(qint16 number, const QString &description)
{
    // A server that hangs up after the session has ended or stopped tells nothing new.
    if (number == SocketErrorNumber::ClosedByServer && !m_active)
        return;
    // Every error ends the connection: the session stops where it stands, before the box.
    const bool wasActive = m_active;
    const bool greeted = m_popState != AwaitingGreeting;
    stop();
    const quint16 port = m_server.connectPort(m_port);
    QString text = description;
    const QString advice = wasActive
        ? adviceOnFailure(MailProtocol::Pop3, m_server, port, number, greeted)
        : QString();
    if (!advice.isEmpty())
        text += QStringLiteral("\r\n") + advice;
    m_boxes.show(
        BoxIcon::Critical, socketErrorBox(MailProtocol::Pop3, m_server, port, number, text));
}

void Pop3Session::wipeCredentials()
{
    wipe(m_userName);
    wipe(m_password);
}

void Pop3Session::processPending()
{
    // Until QUIT has gone out, what arrives waits: the reply to the last DELE is taken in
    // state 6, after QUIT, as it would be had the sync taken no time.
    while (m_active && !m_syncing && !m_storing) {
        if (m_pipelining && (m_popState == Retrieving || m_popState == Quitting)) {
            if (!takePipelinedReply())
                return;
            continue;
        }
        if (m_popState == Retrieving) {
            if (!gatherMessage())
                return;
            continue;
        }
        QByteArray reply;
        if (!takeReplyLine(reply))
            return;
        m_status.setText(reply);
        handleReply(reply);
    }
}

bool Pop3Session::takeReplyLine(QByteArray &line)
{
    const qsizetype end = m_pending.indexOf(crlf, m_lineScanFrom);
    if (end < 0) {
        if (m_pending.size() > maximumReplyLine) {
            m_status.setText(m_pending.left(maximumReplyLine));
            refuse(shortened(m_pending));
            return false;
        }
        m_lineScanFrom = qMax<qsizetype>(0, m_pending.size() - 1);
        return false;
    }
    line = m_pending.left(end + crlf.size());
    m_pending.remove(0, end + crlf.size());
    m_lineScanFrom = 0;
    return true;
}

void Pop3Session::handleReply(const QByteArray &reply)
{
    if (m_popState == AwaitingCapaReply) {
        readCapability(reply);
        return;
    }
    if (!reply.startsWith('+')) {
        refuse(reply);
        return;
    }
    switch (m_popState) {
    case AwaitingGreeting:
        m_mailCount = 0;
        m_popState = AwaitingUserReply;
        send("USER " + m_userName, "USER " + m_userName);
        return;
    case AwaitingUserReply: {
        m_popState = AwaitingPassReply;
        QByteArray command; // sized at once: a buffer that grows leaves copies behind
        command.reserve(5 + m_password.size() + crlf.size());
        command.append("PASS ").append(m_password);
        send(command, "PASS " + QByteArray(m_passwordLength, '*'));
        // The password is not kept once it is on its way.
        wipe(command);
        wipe(m_password);
        return;
    }
    case AwaitingPassReply:
        // The plain forms keep their sequence of old; CAPA only on pop3s://.
        if (m_server.form == ServerAddress::Form::Pop3s) {
            m_popState = AwaitingCapaReply;
            send("CAPA", "CAPA");
            return;
        }
        askForCount();
        return;
    case AwaitingStatReply:
        readCount(reply);
        return;
    case Quitting:
        // On pop3s:// the reply to the last DELE is not the end: the reply to QUIT is read
        // too, so that the secure connection is closed in order (TLS close_notify) once the
        // server has answered everything. The plain forms close on the first text.
        if (std::exchange(m_deleReplyBeforeQuit, false) && m_server.transport() != Transport::Plain)
            return;
        m_connection.Close();
        stop();
        reportStored();
        return;
    default:
        return;
    }
}

void Pop3Session::askForCount()
{
    m_popState = AwaitingStatReply;
    send("STAT", "STAT");
}

// One line of the reply to CAPA (RFC 2449, section 5): a refusal means no capabilities
// beyond RFC 1939's, and the session goes on as it would without CAPA; otherwise each line
// names one capability, first word first, until the line ".".
void Pop3Session::readCapability(const QByteArray &line)
{
    if (!m_capaListed) {
        if (!line.startsWith('+')) {
            askForCount();
            return;
        }
        m_capaListed = true;
        return;
    }
    if (line == ".\r\n") {
        m_pipelining = m_offersPipelining;
        askForCount();
        return;
    }
    if (++m_capaLines > maximumCapaLines) {
        fail(QStringLiteral("The server's list of capabilities does not end."));
        return;
    }
    QByteArrayView capability(line);
    capability.chop(crlf.size());
    if (capability.startsWith('.'))
        capability = capability.sliced(1); // the server's byte-stuffing
    if (const qsizetype space = capability.indexOf(' '); space >= 0)
        capability.truncate(space);
    if (capability.compare("PIPELINING", Qt::CaseInsensitive) == 0)
        m_offersPipelining = true;
}

// "+OK count size": the count runs from the fifth character to the next space.
void Pop3Session::readCount(const QByteArray &reply)
{
    const qsizetype space = reply.indexOf(' ', 4);
    if (space < 0) {
        fail(QStringLiteral("The server's reply to STAT holds no message count."));
        return;
    }
    const QByteArray countText = reply.mid(4, space - 4);
    bool isNumber = false;
    const qlonglong count = countText.toLongLong(&isNumber);
    if (!isDecimalInteger(countText)) {
        fail(QStringLiteral("The server's reply to STAT gives no number of messages."));
        return;
    }
    // Message numbers are 16-bit; a larger mailbox cannot be read in one session.
    if (!isNumber || count > 32767 || count < -32768) {
        fail(QStringLiteral("The mailbox holds more messages than can be read at once (32767)."));
        return;
    }
    m_mailCount = qint16(count);
    if (m_mailCount <= 0) {
        m_popState = Quitting;
        if (send("QUIT", "QUIT"))
            m_box = Box { BoxIcon::Information, QStringLiteral("You have no mail."),
                applicationTitle };
        return;
    }
    m_popState = Retrieving;
    m_mailIndex = m_mailCount;
    m_messageStarted = false;
    if (m_pipelining) {
        m_nextRetr = m_mailCount;
        requestMore();
        flushQueued();
        return;
    }
    send("RETR " + QByteArray::number(m_mailIndex), "RETR " + QByteArray::number(m_mailIndex));
}

bool Pop3Session::send(const QByteArray &command, const QByteArray &echo)
{
    if (!sendSilently(command))
        return false;
    m_status.setText(echo);
    return true;
}

bool Pop3Session::sendSilently(const QByteArray &command)
{
    QByteArray line; // sized at once, and overwritten after: it may carry the password
    line.reserve(command.size() + crlf.size());
    line.append(command).append(crlf);
    const auto error = m_connection.SendData(line);
    wipe(line);
    if (error) {
        fail(socketErrorBox(MailProtocol::Pop3, m_server, m_server.connectPort(m_port),
            error->number, error->description));
        return false;
    }
    m_connection.awaitReply(m_replyTimeoutMs);
    return true;
}

void Pop3Session::refuse(const QByteArray &reply)
{
    m_connection.Close();
    stop();
    m_box = Box { BoxIcon::Exclamation,
        QStringLiteral("POP3 Error: ") + visibleText(reply, LineEnds::Kept),
        QStringLiteral("POP3 Error") };
}

void Pop3Session::fail(const QString &description)
{
    stop();
    m_box = Box { BoxIcon::Critical, description, applicationTitle };
}

// A session that retrieved mail ends here, the server's messages deleted: it says how many
// files it stored. An empty mailbox has its box instead.
void Pop3Session::reportStored()
{
    if (!m_outcomes || m_mailCount <= 0)
        return;
    const int stored = m_store.storedInSession();
    const int held = m_store.alreadyHeldInSession();
    const QString inbox = folderAsShown(m_store.inboxPath());
    QString text;
    if (stored > 0) {
        text = countOf(stored, QStringLiteral("message"), QStringLiteral("messages"))
            + QStringLiteral(" stored in ") + inbox;
        if (held > 0)
            text += QStringLiteral("; %1 already there").arg(held);
    } else {
        text = QStringLiteral("nothing new stored in %1: %2 already there")
                   .arg(inbox,
                       held == 1 ? QStringLiteral("the message downloaded was")
                                 : QStringLiteral("the %1 messages downloaded were").arg(held));
    }
    m_outcomes->finished({ Job::GetMail, text, m_store.inboxPath() });
}

void Pop3Session::stop()
{
    m_active = false;
    wipeCredentials(); // the login is over, whichever way the session went
    m_pending.clear();
    m_mailBuffer.clear();
    m_messageStarted = false;
    m_expected.clear();
    m_queued.clear();
    m_store.abandonMessage(); // a message cut off leaves no temporary file
    m_storing = false;
    if (std::exchange(m_readingHeld, false))
        m_connection.holdReading(false);
    m_connection.stopAwaitingReply();
}

} // namespace tandemlark
