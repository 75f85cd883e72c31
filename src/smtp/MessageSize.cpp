// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageSize.h"

#include "outbox/LineBreaks.h"
#include "outbox/OutboxReader.h"

namespace tandemlark {

namespace {

// The text's octets once every CR, LF and CR LF is a CR LF, found as the data encoder finds
// them.
qint64 withCrLfLineEnds(const QByteArray &text)
{
    const char *const end = text.constData() + text.size();
    LineBreakFinder breaks(text.constData(), end);
    qint64 size = 0;
    for (const char *cursor = text.constData(); cursor < end;) {
        const char *const lineEnd = breaks.next(cursor);
        size += lineEnd - cursor;
        if (lineEnd == end)
            break;
        size += 2;
        const bool crLf = *lineEnd == '\r' && lineEnd + 1 < end && lineEnd[1] == '\n';
        cursor = lineEnd + (crLf ? 2 : 1);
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
