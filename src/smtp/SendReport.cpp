#include "SendReport.h"

namespace tandemlark {

namespace {

// Server text beyond this is cut from the box; smtp.log holds it whole.
constexpr qsizetype quotedReplyLimit = 300;

const QString indent = QStringLiteral("    ");

// A server's reply as the box shows it: its lines joined on one line.
QString quoted(const QByteArray &reply)
{
    QByteArray text = reply;
    while (text.endsWith("\r\n"))
        text.chop(2);
    text.replace("\r\n", " ");
    QString shown = QString::fromLocal8Bit(text.left(quotedReplyLimit));
    if (text.size() > quotedReplyLimit)
        shown += QStringLiteral("...");
    return shown;
}

QString andMore(qsizetype count)
{
    return QStringLiteral("and %1 more; see smtp.log").arg(count);
}

} // namespace

bool SendReport::isEmpty() const
{
    return !m_greetingRefused && m_files.isEmpty() && m_notTried.isEmpty();
}

void SendReport::outboxRefused(const QByteArray &greeting)
{
    m_greetingRefused = true;
    m_greeting = quoted(greeting);
}

void SendReport::startFile(
    const QString &name, const QList<OutboxMessage::UnusableRecipient> &unusable)
{
    m_current = { name, {}, {} };
    m_open = true;
    for (const OutboxMessage::UnusableRecipient &recipient : unusable) {
        const QString field = QString::fromLatin1(recipient.field);
        const QString text = QString::fromUtf8(recipient.text);
        m_current.details.push_back(recipient.wholeLine
                ? QStringLiteral("the %1 line is no list of addresses, so it was sent to no one "
                                 "in it: %2")
                      .arg(field, text)
                : QStringLiteral("%1 (%2): not an address a server can deliver to")
                      .arg(text, field));
    }
}

void SendReport::recipientRefused(const QByteArray &path, const QByteArray &reply)
{
    m_current.details.push_back(
        QStringLiteral("<%1>: %2").arg(QString::fromLatin1(path), quoted(reply)));
}

void SendReport::fileSent()
{
    if (m_current.details.isEmpty())
        m_open = false;
    else
        finish(QStringLiteral("was sent, but not to every recipient:"));
}

void SendReport::noUsableRecipient()
{
    finish(QStringLiteral("was not sent: its To, Cc and Bcc lines hold no address to send to."));
}

void SendReport::everyRecipientRefused()
{
    finish(QStringLiteral("was not sent: the server refused every recipient:"));
}

void SendReport::senderRefused(const QByteArray &path, const QByteArray &reply)
{
    finish(QStringLiteral("was not sent: the server refused the sender <%1>: %2. The session "
                          "ended there with QUIT.")
               .arg(QString::fromLatin1(path), quoted(reply)));
}

void SendReport::dataRefused(const QByteArray &reply)
{
    finish(QStringLiteral("was not sent: the server refused DATA: %1").arg(quoted(reply)));
}

void SendReport::messageRefused(const QByteArray &reply)
{
    finish(QStringLiteral("was not sent: the server refused the message after its data: %1")
               .arg(quoted(reply)));
}

void SendReport::textFault(const TextFault &fault, bool dataBegun)
{
    const QString what = fault.kind == TextFault::Kind::Changed
        ? QStringLiteral("the file changed while it was being sent")
        : QStringLiteral("the file could not be read to its end");
    const QString consequence = dataBegun
        ? QStringLiteral("so the connection was broken off before the end of its data, and the "
                         "server was not given the message")
        : QStringLiteral("so its transaction was reset before its data went out");
    finish(QStringLiteral("was not sent: %1 (%2), %3.").arg(what, fault.detail, consequence));
}

void SendReport::brokenOff(bool afterData)
{
    finish(afterData ? QStringLiteral("may not have been sent: the session ended before the "
                                      "server said whether it took the message.")
                     : QStringLiteral("was not sent: the session ended before its data went "
                                      "out."));
}

void SendReport::fileSkipped(const QString &name, const QString &reason)
{
    m_files.push_back({ name, QStringLiteral("was not sent: %1.").arg(reason), {} });
}

void SendReport::notTried(const QStringList &names)
{
    m_notTried += names;
}

void SendReport::finish(const QString &outcome)
{
    m_current.outcome = outcome;
    m_files.push_back(std::move(m_current));
    m_current = {};
    m_open = false;
}

QString SendReport::text() const
{
    QStringList lines;
    if (m_greetingRefused)
        lines << QStringLiteral("The outbox was not sent: the server did not greet with 220. "
                                "It said:")
              << indent + m_greeting;
    for (qsizetype i = 0; i < m_files.size() && i < shownEntries; ++i) {
        const FileEntry &file = m_files[i];
        lines << file.name + u' ' + file.outcome;
        for (qsizetype d = 0; d < file.details.size() && d < shownEntries; ++d)
            lines << indent + file.details[d];
        if (file.details.size() > shownEntries)
            lines << indent + andMore(file.details.size() - shownEntries);
    }
    if (m_files.size() > shownEntries)
        lines << andMore(m_files.size() - shownEntries);
    if (!m_notTried.isEmpty()) {
        QString names = m_notTried.mid(0, shownEntries).join(QStringLiteral(", "));
        if (m_notTried.size() > shownEntries)
            names += QStringLiteral(" and %1 more").arg(m_notTried.size() - shownEntries);
        lines << QStringLiteral("Not tried, since the session ended early: %1.").arg(names);
    }
    return lines.join(u'\n');
}

} // namespace tandemlark
