#include "Pop3Session.h"

#include "MessageStore.h"
#include "net/Connection.h"
#include "net/ServerAddress.h"
#include "window/StatusSink.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tandemlark {

namespace {

const QByteArray crlf("\r\n", 2);
// A multi-line reply ends with CR LF "." CR LF (RFC 1939, section 3); the first CR LF ends the
// message's last line, or the status line when the message is empty. A bare LF is data.
const QByteArray endOfMessage("\r\n.\r\n", 5);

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

// Where CR LF "." CR LF begins at or after from, or -1. Searching for the LF with memchr keeps
// a multi-megabyte message cheap.
qsizetype findEndOfMessage(const QByteArray &buffer, qsizetype from)
{
    const char *const begin = buffer.constData();
    const char *const end = begin + buffer.size();
    const char *cursor = begin + from;
    while (end - cursor >= endOfMessage.size()) {
        const auto *lf
            = static_cast<const char *>(std::memchr(cursor + 1, '\n', size_t(end - cursor - 1)));
        if (!lf || end - lf < endOfMessage.size() - 1)
            return -1;
        if (lf[-1] == '\r' && lf[1] == '.' && lf[2] == '\r' && lf[3] == '\n')
            return lf - 1 - begin;
        cursor = lf;
    }
    return -1;
}

// The size announced by "+OK 1234 octets" (RFC 1939, section 7), or 0.
qsizetype announcedSize(const QByteArray &status)
{
    const QList<QByteArray> words = status.trimmed().split(' ');
    bool ok = false;
    const qsizetype size = words.value(1).toLongLong(&ok);
    return ok && size > 0 ? size : 0;
}

QByteArray shortened(const QByteArray &reply)
{
    constexpr qsizetype shown = 1000;
    return reply.size() <= shown ? reply : reply.left(shown) + "...";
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
{
    connect(&m_connection, &Connection::DataArrival, this, &Pop3Session::DataArrival);
    connect(&m_connection, &Connection::Error, this, &Pop3Session::Error);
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
    m_messageStart = -1;
    m_box.reset();
    m_store.beginSession();
    m_userName = login.userName.toLocal8Bit();
    m_password = login.password.toLocal8Bit();
    m_passwordLength = login.password.size();
    m_active = true;
    connectTo(*server.address);
    m_connection.awaitReply(m_replyTimeoutMs);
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
    if (m_popState == Retrieving && m_pending.isEmpty()) {
        // The common case while a message arrives: straight into the message, one copy.
        m_status.setText(piece);
        m_mailBuffer.append(piece);
    } else {
        if (m_popState == Retrieving)
            m_status.setText(piece);
        m_pending.append(piece);
    }
    processPending();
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
    if (number == SocketErrorNumber::ClosedByServer || number == SocketErrorNumber::TimedOut
        || number == SocketErrorNumber::TlsHandshakeFailed
        || number == SocketErrorNumber::CertificateRefused)
        stop();
    m_boxes.show(
        BoxIcon::Critical, QStringLiteral("Winsock Error: #%1\r\n%2").arg(number).arg(description));
}

void Pop3Session::processPending()
{
    while (m_active) {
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
    case AwaitingUserReply:
        m_popState = AwaitingPassReply;
        send("PASS " + m_password, "PASS " + QByteArray(m_passwordLength, '*'));
        // The password is not kept once it is on its way.
        m_password.fill('\0');
        m_password.clear();
        return;
    case AwaitingPassReply:
        m_popState = AwaitingStatReply;
        send("STAT", "STAT");
        return;
    case AwaitingStatReply:
        readCount(reply);
        return;
    case Quitting:
        m_connection.Close();
        stop();
        return;
    default:
        return;
    }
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
    m_messageStart = -1;
    send("RETR " + QByteArray::number(m_mailIndex), "RETR " + QByteArray::number(m_mailIndex));
}

bool Pop3Session::gatherMessage()
{
    if (!m_pending.isEmpty()) {
        m_mailBuffer.append(m_pending);
        m_pending.clear();
    }
    if (m_messageStart < 0 && !takeStatusLines())
        return false;
    const qsizetype terminator = findEndOfMessage(m_mailBuffer, m_searchFrom);
    if (terminator < 0) {
        // Only the newly arrived bytes and the four before them are searched next time.
        m_searchFrom
            = qMax(m_messageStart - crlf.size(), m_mailBuffer.size() - (endOfMessage.size() - 1));
        return false;
    }
    storeMessage(terminator);
    return m_active;
}

// Ahead of the message stand the reply to the DELE sent with this RETR (for every message but
// the first) and the RETR status line. A refused DELE leaves the message on the server and
// the session goes on; a refused RETR stops it.
bool Pop3Session::takeStatusLines()
{
    const int lines = m_mailIndex == m_mailCount ? 1 : 2;
    qsizetype lineStart = 0;
    qsizetype end = -1;
    for (int line = 0; line < lines; ++line) {
        if (line > 0)
            lineStart = end + crlf.size();
        end = m_mailBuffer.indexOf(crlf, lineStart);
        if (end < 0) {
            if (m_mailBuffer.size() - lineStart > maximumReplyLine)
                refuse(shortened(m_mailBuffer.mid(lineStart)));
            return false;
        }
    }
    const QByteArray retrStatus = m_mailBuffer.mid(lineStart, end + crlf.size() - lineStart);
    if (!retrStatus.startsWith('+')) {
        refuse(retrStatus);
        return false;
    }
    m_messageStart = end + crlf.size();
    // The terminator's first CR LF may be the one that ends the status line: an empty message.
    m_searchFrom = m_messageStart - crlf.size();
    // Room for the whole message at once saves copying a large one as it grows; the
    // server's figure is only a hint, so a hostile one reserves no more than a bound.
    constexpr qsizetype reserveLimit = 256 * 1024 * 1024;
    const qsizetype expected
        = m_messageStart + qMin(announcedSize(retrStatus), reserveLimit) + 4096;
    if (expected > m_mailBuffer.capacity())
        m_mailBuffer.reserve(expected);
    return true;
}

void Pop3Session::storeMessage(qsizetype terminator)
{
    const qsizetype messageEnd = terminator + crlf.size(); // keeps the CR LF of the last line
    m_pending = m_mailBuffer.sliced(terminator + endOfMessage.size());
    char *message = m_mailBuffer.data() + m_messageStart;
    const qsizetype length = unstuffDots(message, messageEnd - m_messageStart);
    if (const FileStatus error = m_store.store(m_mailIndex, QByteArrayView(message, length))) {
        m_pending.clear();
        fail(error->description);
        return;
    }
    m_mailBuffer.resize(0); // keeps its room for the next message of the session
    m_messageStart = -1;
    if (!sendSilently("DELE " + QByteArray::number(m_mailIndex)))
        return;
    if (m_mailIndex == 1) {
        quit();
        return;
    }
    --m_mailIndex;
    m_popState = Retrieving;
    send("RETR " + QByteArray::number(m_mailIndex), "RETR " + QByteArray::number(m_mailIndex));
}

// The server removes the messages marked for deletion once it sees QUIT (RFC 1939,
// section 6), so every stored file must be on disk before then. Without QUIT the server
// keeps them all.
void Pop3Session::quit()
{
    m_popState = Quitting;
    if (const FileStatus error = m_store.syncStored()) {
        m_connection.Close();
        fail(QStringLiteral("The downloaded mail could not be saved to disk safely, so it was "
                            "left on the server: %1")
                 .arg(error->description));
        return;
    }
    send("QUIT", "QUIT");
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
    if (const auto error = m_connection.SendData(command + crlf)) {
        fail(error->description);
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
        QStringLiteral("POP3 Error: ") + QString::fromLocal8Bit(reply),
        QStringLiteral("POP3 Error") };
}

void Pop3Session::fail(const QString &description)
{
    stop();
    m_box = Box { BoxIcon::Critical, description, applicationTitle };
}

void Pop3Session::stop()
{
    m_active = false;
    if (m_mailBuffer.isEmpty())
        m_mailBuffer.squeeze(); // a large message's room is not kept between sessions
    m_connection.stopAwaitingReply();
}

} // namespace tandemlark
