// SPDX-License-Identifier: GPL-3.0-or-later
// Commands sent ahead of their replies, where the server offers PIPELINING (RFC 2920): a
// message's MAIL FROM, its RCPT TOs and its DATA go out in one write, and the next message's
// group goes out right behind the end of the data before it. The state machine in
// SmtpSession.cpp still judges every reply in order, as if each command had waited for the
// reply before it; its sends of commands that went ahead find them gone out already. The
// status box (and so smtp.log) shows each command when it goes on the wire and each reply
// when it comes, so the log keeps the order in which both happened.
//
// Nothing here can deadlock: replies are read whenever they arrive, also while a group or a
// message's data is going out, and a group is bounded (maximumGroupCommands), so what the
// server may answer before the program reads again is bounded as well.
#include "SmtpSession.h"

#include "feedback/StatusSink.h"
#include "net/Connection.h"
#include "outbox/OutboxReader.h"

#include <utility>

namespace tandemlark {

namespace {

const QByteArray crlf("\r\n", 2);
const QByteArray dataCommand("DATA\r\n", 6);

} // namespace

// The current message's group. DATA joins it only for a message held in memory: a message
// sent from its file is checked against the file once its recipients have answered, which is
// the last moment the transaction can be backed out of with RSET, so its DATA waits for that.
bool SmtpSession::sendGroup()
{
    return sendAhead(groupCommands(m_transactionRecipients));
}

QByteArrayList SmtpSession::groupCommands(const QByteArrayList &recipients) const
{
    QByteArrayList group;
    group.push_back(mailCommand());
    for (const QByteArray &path : recipients) {
        if (group.size() >= maximumGroupCommands)
            break;
        group.push_back("RCPT TO:<" + path + ">" + crlf);
    }
    if (!m_reader.message().textFile && group.size() == recipients.size() + 1)
        group.push_back(dataCommand);
    return group;
}

// The last piece of a message's data, its end included, and behind it the next message's
// group (or QUIT when there is none), without waiting for the reply to the end of data. They
// go in one write: sent in two, Postfix answered the end of data alone and its replies to the
// group came some 45 ms later, more than a 20 ms round trip itself, for every message.
//
// Nothing goes behind it where the message goes again, to recipients the server put off
// until the next transaction, nor where the next message is larger than the server takes.
void SmtpSession::finishDataAhead(const QByteArray &lastPiece)
{
    QByteArrayList commands;
    if (m_deferredRecipients.isEmpty()) {
        if (!loadNextMessage())
            commands = { "QUIT" + crlf };
        else if (m_sizeLimit <= 0 || currentMessageSize() <= m_sizeLimit)
            commands = groupCommands(m_reader.message().forwardPaths);
    }
    if (!sendOrFail(lastPiece + commands.join()))
        return;
    showDataPiece(lastPiece);
    finishData();
    showSentAhead(commands);
}

bool SmtpSession::sendAhead(const QByteArrayList &commands)
{
    if (!sendOrFail(commands.join()))
        return false;
    showSentAhead(commands);
    return true;
}

void SmtpSession::showSentAhead(const QByteArrayList &commands)
{
    for (const QByteArray &command : commands)
        m_status.setText(command);
    m_sentAhead.append(commands);
}

// The state machine's send of a command while commands sent ahead await their replies: the
// oldest of them is the one it means, unless it has given up on them (a refused MAIL, every
// recipient refused), in which case its command waits until their replies have come.
void SmtpSession::takeSentAhead(const QByteArray &command, int timeoutMs)
{
    if (m_sentAhead.front() == command) {
        m_sentAhead.pop_front();
        m_connection.awaitReply(timeoutMs);
        return;
    }
    m_heldCommand = command;
    m_heldTimeoutMs = timeoutMs;
}

// A reply to a command sent ahead that the transaction no longer goes on with: it is shown
// only. A DATA that the server took although no recipient was accepted gets an end of data at
// once, with no message before it (RFC 2920, section 3.1); its reply is shown as well. Once
// every such reply has come, the held command goes.
void SmtpSession::drainReply(const QByteArray &reply)
{
    if (closesConnection(reply)) {
        // Nothing more is read: neither the held command nor anything else goes.
        m_sentAhead.clear();
        m_heldCommand.clear();
        m_drainedRecipientTaken = false;
        if (m_reconnectAfterQuit) {
            reconnect();
        } else if (m_smtpState == AwaitingQuitReply) {
            m_connection.Close();
            m_active = false;
            endSession();
        } else {
            serverClosing(reply);
        }
        return;
    }
    const QByteArray command = m_sentAhead.takeFirst();
    const int code = replyCode(reply);
    if (command.startsWith("RCPT ") && (code == 250 || code == 251))
        m_drainedRecipientTaken = true;
    if (command == dataCommand && code == 354 && m_drainedRecipientTaken) {
        // A server that took a recipient after refusing the sender would deliver even an
        // empty end of data; only breaking off the connection keeps anything from going.
        // Nothing else was to follow: QUIT was the held command.
        m_connection.Abort();
        m_active = false;
        endSession();
        return;
    }
    if (command == dataCommand && code == 354) {
        if (!sendOrFail("." + crlf))
            return;
        m_status.setText("." + crlf);
        m_sentAhead.push_front("." + crlf);
        m_connection.awaitReply(m_dataReplyTimeoutMs);
        return;
    }
    if (!m_sentAhead.isEmpty())
        return;
    const QByteArray held = std::exchange(m_heldCommand, {});
    m_drainedRecipientTaken = false;
    send(held, m_heldTimeoutMs);
}

void SmtpSession::forgetPipelining()
{
    m_pipelining = false;
    m_sentAhead.clear();
    m_heldCommand.clear();
    m_drainedRecipientTaken = false;
    m_nextLoaded = false;
    m_passedOver.clear();
}

} // namespace tandemlark
