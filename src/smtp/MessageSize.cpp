// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageSize.h"

#include "outbox/OutboxReader.h"

namespace tandemlark {

namespace {

// The text's octets once every CR, LF and CR LF is a CR LF.
qint64 withCrLfLineEnds(const QByteArray &text)
{
    qint64 size = 0;
    const qsizetype length = text.size();
    for (qsizetype i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\r') {
            size += 2;
            if (i + 1 < length && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            size += 2;
        } else {
            ++size;
        }
    }
    return size;
}

} // namespace

qint64 messageSize(const OutboxMessage &message)
{
    constexpr qint64 endingCrLf = 2;
    if (message.textFile)
        return message.textFile->size() + endingCrLf;
    return withCrLfLineEnds(textToSend(message)) + endingCrLf;
}

qint64 announcedSizeLimit(const QByteArray &ehloReply)
{
    const QByteArrayList lines = ehloReply.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) { // the first line greets
        QByteArrayList words = lines[i].mid(4).trimmed().split(' ');
        words.removeAll(QByteArray());
        if (words.isEmpty() || words[0].toUpper() != "SIZE")
            continue;
        if (words.size() < 2)
            return 0;
        bool ok = false;
        const qint64 limit = words[1].toLongLong(&ok);
        return ok && limit > 0 ? limit : 0;
    }
    return -1;
}

} // namespace tandemlark
