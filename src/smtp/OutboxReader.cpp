#include "OutboxReader.h"

#include "window/FileServices.h"
#include "window/OutboxListing.h"

namespace tandemlark {

namespace {

const QByteArray crlf("\r\n", 2);
const QByteArray blankLine("\r\n\r\n", 4);

// Only spaces are trimmed: a tab after the colon stays part of the value.
QByteArray trimSpaces(const QByteArray &value)
{
    qsizetype begin = 0;
    qsizetype end = value.size();
    while (begin < end && value[begin] == ' ')
        ++begin;
    while (end > begin && value[end - 1] == ' ')
        --end;
    return value.mid(begin, end - begin);
}

// A value that holds a line break or NUL would put another command on the wire.
bool isSafeEnvelopeValue(const QByteArray &value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

} // namespace

OutboxMessage parseOutboxFile(const QByteArray &text)
{
    const qsizetype headerEnd = text.indexOf(blankLine);
    if (headerEnd < 0)
        return {};
    OutboxMessage message;
    const QByteArray header = text.left(headerEnd);
    qsizetype lineStart = 0;
    while (lineStart < header.size()) {
        qsizetype lineEnd = header.indexOf(crlf, lineStart);
        if (lineEnd < 0)
            lineEnd = header.size();
        const QByteArray line = header.mid(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + crlf.size();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = line.left(colon).toLower();
        if (name == "from")
            message.mailFrom = trimSpaces(line.mid(colon + 1));
        else if (name == "to")
            message.mailTo = trimSpaces(line.mid(colon + 1));
    }
    if (message.mailFrom.isEmpty() || message.mailTo.isEmpty()
        || !isSafeEnvelopeValue(message.mailFrom) || !isSafeEnvelopeValue(message.mailTo))
        return {};
    message.mailText = text;
    return message;
}

QByteArray envelopeAddress(const QByteArray &value)
{
    const qsizetype open = value.lastIndexOf('<');
    if (open < 0)
        return value;
    const qsizetype close = value.indexOf('>', open);
    if (close < 0)
        return value;
    return value.mid(open + 1, close - open - 1);
}

bool OutboxReader::GetNext()
{
    for (;;) {
        m_message = {};
        if (m_fileIndex >= m_listing.count())
            return false;
        // The entry's own bytes, not its decoded name: a name that is not UTF-8 opens too.
        const FileContents file = FileServices::readWholeFile(m_listing.entryPath(m_fileIndex));
        ++m_fileIndex;
        // A file that went away or cannot be read, or that is no regular file any more (a
        // pipe or a device put in its place), is passed over like one that is not sendable;
        // the rest of the outbox still goes out.
        if (file.error)
            continue;
        m_message = parseOutboxFile(file.bytes);
        if (!m_message.mailText.isEmpty())
            return true;
    }
}

} // namespace tandemlark
