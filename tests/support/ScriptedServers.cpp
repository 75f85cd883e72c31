#include "ScriptedServers.h"

namespace tandemlark::test {

namespace {

QByteArray dotStuffed(const QByteArray &message)
{
    QByteArray out;
    qsizetype lineStart = 0;
    while (lineStart < message.size()) {
        qsizetype end = message.indexOf('\n', lineStart);
        end = end < 0 ? message.size() : end + 1;
        if (message[lineStart] == '.')
            out += '.';
        out += message.mid(lineStart, end - lineStart);
        lineStart = end;
    }
    return out;
}

QByteArray command(const QByteArray &line)
{
    return line.trimmed().split(' ').first().toUpper();
}

} // namespace

ScriptedServer::ScriptedServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::onNewConnection);
    m_byteTimer.setInterval(0);
    connect(&m_byteTimer, &QTimer::timeout, this, &ScriptedServer::writeNextByte);
}

void ScriptedServer::onNewConnection()
{
    while (QTcpSocket *next = m_server.nextPendingConnection()) {
        if (m_client)
            m_client->abort();
        m_client = next;
        ++connections;
        m_lineBuffer.clear();
        m_byteQueue.clear();
        m_hangUpAfterQueue = false;
        next->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(next, &QTcpSocket::readyRead, this, &ScriptedServer::onReadyRead);
        connect(next, &QTcpSocket::disconnected, next, &QObject::deleteLater);
        beginSession();
        if (silent)
            continue;
        if (delivery == Delivery::AllAtOnce)
            next->write(wholeConversation());
        else
            greet();
    }
}

void ScriptedServer::onReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (socket != m_client)
        return;
    const QByteArray bytes = socket->readAll();
    raw += bytes;
    m_lineBuffer += bytes;
    for (;;) {
        const qsizetype end = m_lineBuffer.indexOf("\r\n");
        if (end < 0 || !m_client)
            return;
        const QByteArray line = m_lineBuffer.left(end + 2);
        m_lineBuffer.remove(0, end + 2);
        onLine(line);
    }
}

void ScriptedServer::reply(const QByteArray &bytes)
{
    if (!m_client || delivery == Delivery::AllAtOnce)
        return;
    if (delivery == Delivery::EveryByte) {
        m_byteQueue += bytes;
        m_byteTimer.start();
        return;
    }
    m_client->write(bytes);
}

void ScriptedServer::hangUp()
{
    if (!m_client)
        return;
    if (!m_byteQueue.isEmpty()) {
        m_hangUpAfterQueue = true;
        return;
    }
    m_client->flush();
    m_client->disconnectFromHost();
    m_client = nullptr;
}

void ScriptedServer::writeNextByte()
{
    if (!m_client || m_byteQueue.isEmpty()) {
        m_byteTimer.stop();
        return;
    }
    m_client->write(m_byteQueue.left(1));
    m_client->flush();
    m_byteQueue.remove(0, 1);
    if (m_byteQueue.isEmpty()) {
        m_byteTimer.stop();
        if (m_hangUpAfterQueue) {
            m_hangUpAfterQueue = false;
            hangUp();
        }
    }
}

ScriptedPop3Server::ScriptedPop3Server(QByteArrayList messages)
    : mailbox(std::move(messages))
{
}

void ScriptedPop3Server::beginSession()
{
    m_marked = QList<bool>(mailbox.size(), false);
    m_deles = 0;
}

void ScriptedPop3Server::greet()
{
    reply(greeting);
}

QByteArray ScriptedPop3Server::retrReply(int number) const
{
    const QByteArray &message = mailbox[number - 1];
    return "+OK " + QByteArray::number(message.size()) + " octets\r\n" + dotStuffed(message)
        + ".\r\n";
}

void ScriptedPop3Server::onLine(const QByteArray &line)
{
    const QByteArray verb = command(line);
    const int number = line.trimmed().split(' ').value(1).toInt();
    if (verb == "USER" || verb == "PASS") {
        reply("+OK\r\n");
    } else if (verb == "STAT") {
        qsizetype octets = 0;
        for (const QByteArray &message : mailbox)
            octets += message.size();
        reply(statReply.isEmpty() ? "+OK " + QByteArray::number(mailbox.size()) + ' '
                    + QByteArray::number(octets) + "\r\n"
                                  : statReply);
    } else if (verb == "RETR" && number >= 1 && number <= mailbox.size()) {
        if (number == dropDuringRetrOf) {
            reply(retrReply(number).left(dropAfterBytes));
            hangUp();
            return;
        }
        reply(retrReply(number));
    } else if (verb == "DELE" && number >= 1 && number <= mailbox.size()) {
        m_marked[number - 1] = true;
        reply("+OK Marked to be deleted.\r\n");
        if (++m_deles == dropAfterDeles)
            hangUp();
    } else if (verb == "QUIT") {
        // The update state: only now do marked messages go (RFC 1939, section 6).
        for (qsizetype i = m_marked.size() - 1; i >= 0; --i) {
            if (m_marked[i])
                mailbox.removeAt(i);
        }
        m_marked.clear();
        ++sessionsCommitted;
        reply("+OK Logging out.\r\n");
        hangUp();
    } else {
        reply("-ERR unknown command\r\n");
    }
}

QByteArray ScriptedPop3Server::wholeConversation() const
{
    QByteArray all
        = greeting + "+OK\r\n+OK\r\n+OK " + QByteArray::number(mailbox.size()) + " 0\r\n";
    for (qsizetype number = mailbox.size(); number >= 1; --number) {
        if (number < mailbox.size())
            all += "+OK Marked to be deleted.\r\n";
        all += retrReply(int(number));
    }
    all += "+OK Marked to be deleted.\r\n+OK Logging out.\r\n";
    return all;
}

ScriptedSmtpServer::ScriptedSmtpServer() = default;

void ScriptedSmtpServer::greet()
{
    m_inData = false;
    QByteArray greeting;
    for (int i = 0; i < greetingContinuations; ++i)
        greeting += "220-scripted SMTP, line " + QByteArray::number(i) + "\r\n";
    reply(greeting + "220 scripted SMTP ready\r\n");
}

void ScriptedSmtpServer::onLine(const QByteArray &line)
{
    if (m_inData) {
        if (line == ".\r\n") {
            m_inData = false;
            if (messages.size() == hangUpWith421After) {
                reply("421 shutting down\r\n");
                hangUp();
                return;
            }
            if (!refuseEndOfData.isEmpty()) {
                reply(refuseEndOfData);
                return;
            }
            messages.push_back(m_data);
            envelopes.push_back(m_from + " -> " + m_to);
            reply("250 OK\r\n");
            return;
        }
        // Un-stuffing (RFC 5321, section 4.5.2).
        m_data += line.startsWith('.') ? line.mid(1) : line;
        return;
    }
    const QByteArray verb = command(line);
    if (verb == "HELO" || verb == "RSET") {
        m_to.clear();
        reply("250 OK\r\n");
    } else if (line.startsWith("MAIL FROM:")) {
        m_from = line.mid(10).trimmed();
        m_to.clear();
        if (refuseSender.contains(m_from))
            reply(refuseSender.value(m_from));
        else
            reply(refuseMail.isEmpty() ? QByteArray("250 OK\r\n") : refuseMail);
    } else if (line.startsWith("RCPT TO:")) {
        const QByteArray to = line.mid(8).trimmed();
        if (refuseRecipient.contains(to)) {
            reply(refuseRecipient.value(to));
            return;
        }
        if (refuseRcpt.isEmpty())
            m_to += (m_to.isEmpty() ? "" : ", ") + to;
        reply(refuseRcpt.isEmpty() ? QByteArray("250 OK\r\n") : refuseRcpt);
    } else if (verb == "DATA") {
        if (!refuseRcpt.isEmpty() || !refuseData.isEmpty() || m_to.isEmpty()) {
            reply(refuseData.isEmpty() ? QByteArray("554 no valid recipients\r\n") : refuseData);
            return;
        }
        m_inData = true;
        m_data.clear();
        reply("354 go ahead\r\n");
    } else if (verb == "QUIT") {
        reply("221 bye\r\n");
        hangUp();
    } else {
        reply("500 unknown command\r\n");
    }
}

} // namespace tandemlark::test
