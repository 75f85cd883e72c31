// SPDX-License-Identifier: GPL-3.0-or-later
// The steps of the secure forms of the SMTP session: EHLO, STARTTLS and the login. Their
// replies reach handleSecureReply through the state machine in SmtpSession.cpp.
#include "SmtpSession.h"

#include "HelloName.h"
#include "MessageSize.h"
#include "feedback/ForeignText.h"
#include "feedback/StatusSink.h"
#include "net/Connection.h"
#include "net/Secret.h"

namespace tandemlark {

namespace {

const QByteArray crlf("\r\n", 2);
// What the status box and the log show in place of a credential.
const QByteArray masked("****");

// The keyword lines of an EHLO reply (RFC 5321, section 4.1.1.1), each split into words,
// the keyword upper-case.
QList<QByteArrayList> ehloKeywords(const QByteArray &reply)
{
    QList<QByteArrayList> keywords;
    const QByteArrayList lines = reply.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) { // the first line greets
        QByteArrayList words = lines[i].mid(4).trimmed().split(' ');
        words.removeAll(QByteArray());
        if (words.isEmpty())
            continue;
        words[0] = words[0].toUpper();
        keywords.push_back(words);
    }
    return keywords;
}

bool offers(const QByteArray &ehloReply, const QByteArray &keyword)
{
    for (const QByteArrayList &words : ehloKeywords(ehloReply)) {
        if (words.first() == keyword)
            return true;
    }
    return false;
}

// The SASL mechanisms of "AUTH ..." (RFC 4954), or of the "AUTH=..." that older servers
// send beside it, upper-case.
QByteArrayList authMechanisms(const QByteArray &ehloReply)
{
    QByteArrayList mechanisms;
    for (QByteArrayList words : ehloKeywords(ehloReply)) {
        if (words.first().startsWith("AUTH=")) {
            words.first() = words.first().mid(5);
        } else if (words.first() == "AUTH") {
            words.removeFirst();
        } else {
            continue;
        }
        for (const QByteArray &word : words)
            mechanisms.push_back(word.toUpper());
    }
    return mechanisms;
}

// A server's reply on one line of a box, as SendReport quotes one.
QString quoted(const QByteArray &reply)
{
    QByteArray text = reply.trimmed();
    text.replace("\r\n", " ");
    return visibleText(text);
}

} // namespace

// A plain host name is the session of old, on the session's own port.
void SmtpSession::connectTo(const ServerAddress &server)
{
    switch (server.form) {
    case ServerAddress::Form::Smtps:
        m_connection.ConnectSecure(server.host, server.port);
        return;
    case ServerAddress::Form::Smtp:
    case ServerAddress::Form::Submission:
        m_connection.Connect(server.host, server.port);
        return;
    default:
        m_connection.Connect(server.host, m_port);
        return;
    }
}

void SmtpSession::sayEhlo(State next)
{
    m_smtpState = next;
    m_helloName = helloName(m_connection.LocalIP());
    send("EHLO " + m_helloName + crlf, m_replyTimeoutMs);
}

void SmtpSession::handleSecureReply(const QByteArray &reply)
{
    const QString host = m_server.host;
    const int code = replyCode(reply);
    switch (m_smtpState) {
    case AwaitingEhloReply:
        if (code != 250) {
            refuseHello("EHLO", reply);
            return;
        }
        if (!offers(reply, "STARTTLS")) {
            // No command goes out in plain text: a submission session is secure or none.
            fail(QStringLiteral("The server %1 does not offer STARTTLS, so nothing was sent: "
                                "submission:// never goes on without a secure connection.")
                     .arg(host));
            return;
        }
        m_smtpState = AwaitingStartTlsReply;
        send("STARTTLS" + crlf, m_replyTimeoutMs);
        return;
    case AwaitingStartTlsReply:
        if (code != 220) {
            fail(QStringLiteral("The server %1 refused STARTTLS, so nothing was sent: %2")
                     .arg(host, quoted(reply)));
            return;
        }
        startTls();
        return;
    case AwaitingSecureEhloReply:
        if (code != 250) {
            refuseHello("EHLO", reply);
            return;
        }
        m_pipelining = offers(reply, "PIPELINING");
        m_sizeLimit = announcedSizeLimit(reply);
        logIn(reply);
        return;
    case AwaitingLoginUserPrompt:
    case AwaitingLoginPasswordPrompt:
        if (code != 334)
            break;
        if (m_smtpState == AwaitingLoginUserPrompt) {
            m_smtpState = AwaitingLoginPasswordPrompt;
            sendCredential({}, m_userName, masked + crlf);
        } else {
            m_smtpState = AwaitingAuthReply;
            // The password is kept until the session ends: a server that takes only so
            // many messages a connection is logged in to again on the next one.
            sendCredential({}, m_password, masked + crlf);
        }
        return;
    case AwaitingAuthReply:
        if (code != 235)
            break;
        // Logged in: the outbox follows as after HELO.
        startNextMessage();
        return;
    default:
        return;
    }
    // The login was refused (535, RFC 4954 section 6) or broke off.
    SendQuit();
    // Which job, which server and whose credentials: the login is the Download Mail frame's.
    m_pendingBoxes.push_back({ BoxIcon::Critical,
        QStringLiteral("%1: The server refused the login, so nothing was sent: %2\r\n"
                       "Send Mail logs in with the user name and password of the Download Mail "
                       "frame.")
            .arg(connectionName(MailProtocol::Smtp, m_server, m_server.connectPort(m_port)),
                quoted(reply)) });
}

// Nothing that came in plain text may pass for a reply of the secure connection: bytes
// behind the reply to STARTTLS end the session (the plaintext command injection of
// RFC 3207 clients), and so do any that arrive before the handshake is done.
void SmtpSession::startTls()
{
    if (!m_replies.isEmpty()) {
        fail(QStringLiteral("The server %1 sent more behind its answer to STARTTLS, which may "
                            "have been forged, so the session was ended and nothing was sent.")
                 .arg(m_server.host));
        return;
    }
    m_smtpState = AwaitingTls;
    if (const auto error = m_connection.StartTls()) {
        fail(socketErrorText(error->number, error->description));
        return;
    }
    m_connection.awaitReply(m_replyTimeoutMs);
}

// With AUTH offered (RFC 4954) and a user name typed: AUTH PLAIN (RFC 4616), or AUTH LOGIN
// where PLAIN is not offered. Without either the session sends as the plain one does.
void SmtpSession::logIn(const QByteArray &ehloReply)
{
    const QByteArrayList mechanisms = authMechanisms(ehloReply);
    if (mechanisms.isEmpty() || m_userName.isEmpty()) {
        startNextMessage();
        return;
    }
    if (mechanisms.contains("PLAIN")) {
        m_smtpState = AwaitingAuthReply;
        QByteArray response; // sized at once: a buffer that grows leaves copies behind
        response.reserve(m_userName.size() + m_password.size() + 2);
        response.append('\0').append(m_userName).append('\0').append(m_password);
        sendCredential("AUTH PLAIN ", response, "AUTH PLAIN " + masked + crlf);
        wipe(response); // the password itself is kept for a new connection, as above
        return;
    }
    if (mechanisms.contains("LOGIN")) {
        m_smtpState = AwaitingLoginUserPrompt;
        send("AUTH LOGIN" + crlf, m_replyTimeoutMs);
        return;
    }
    fail(QStringLiteral("The server %1 offers no login this program knows (PLAIN or LOGIN), "
                        "so nothing was sent; it offers %2.")
             .arg(m_server.host, visibleText(mechanisms.join(' '))));
}

// Sends the prefix, the credential in base64 and CR LF, and shows the echo instead; every
// buffer that held the credential is overwritten once the connection has the line.
bool SmtpSession::sendCredential(
    const QByteArray &prefix, const QByteArray &credential, const QByteArray &echo)
{
    QByteArray encoded = credential.toBase64();
    QByteArray command;
    command.reserve(prefix.size() + encoded.size() + crlf.size());
    command.append(prefix).append(encoded).append(crlf);
    wipe(encoded);
    const auto error = m_connection.SendData(command);
    wipe(command);
    if (error) {
        fail(socketErrorText(error->number, error->description));
        return false;
    }
    m_status.setText(echo);
    m_connection.awaitReply(m_replyTimeoutMs);
    return true;
}

} // namespace tandemlark
