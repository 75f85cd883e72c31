// SPDX-License-Identifier: GPL-3.0-or-later
#include "OutboxReader.h"

#include "AddressList.h"
#include "HeaderFieldFilter.h"
#include "feedback/ForeignText.h"
#include "files/FileServices.h"
#include "files/OutboxListing.h"
#include "files/PosixFile.h"

#include <QSet>

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandemlark {

namespace {

// Where the header block ends: at the first line end (CR LF, or LF alone) that an empty line
// follows. A bare CR ends no line here; the wire makes it a line end of its own, and a From or
// To value that holds one is refused.
struct HeaderEnd {
    qsizetype headerEnd = -1; // the line end of the last header line; -1 when there is none
    bool found() const { return headerEnd >= 0; }
};

HeaderEnd findHeaderEnd(const QByteArray &text, qsizetype from = 0)
{
    const char *const begin = text.constData();
    const qsizetype size = text.size();
    for (qsizetype at = from; at < size;) {
        const void *const found = std::memchr(begin + at, '\n', size_t(size - at));
        if (!found)
            break;
        const qsizetype lf = static_cast<const char *>(found) - begin;
        const qsizetype lineEnd = lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf;
        const bool emptyLineNext = (lf + 1 < size && text[lf + 1] == '\n')
            || (lf + 2 < size && text[lf + 1] == '\r' && text[lf + 2] == '\n');
        if (emptyLineNext)
            return { lineEnd };
        at = lf + 1;
    }
    return {};
}

// The line that starts at lineStart within text[0, limit): where its content ends (before
// its CR LF or LF) and where the next line starts.
struct Line {
    qsizetype contentEnd;
    qsizetype next;
};

Line lineAt(const QByteArray &text, qsizetype lineStart, qsizetype limit)
{
    const char *const begin = text.constData();
    const void *const found = std::memchr(begin + lineStart, '\n', size_t(limit - lineStart));
    if (!found)
        return { limit, limit };
    const qsizetype lf = static_cast<const char *>(found) - begin;
    const qsizetype contentEnd = lf > lineStart && text[lf - 1] == '\r' ? lf - 1 : lf;
    return { contentEnd, lf + 1 };
}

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

// One header field: its name, its value unfolded (RFC 5322, section 2.2.3: the CR LF before
// each continuation line removed), and where the field stands in the file, line ends included.
struct HeaderField {
    QByteArray name; // lowercased, not trimmed
    QByteArray value; // as written after the colon, only spaces trimmed
    qsizetype start = 0;
    qsizetype end = 0;
};

bool isContinuationLine(const QByteArray &text, qsizetype lineStart, qsizetype lineEnd)
{
    return lineStart < lineEnd && (text[lineStart] == ' ' || text[lineStart] == '\t');
}

// The fields of the header block text[0, headerEnd), its lines ending in CR LF or LF. A line
// without a colon is no field; its continuation lines and those before the first field belong
// to none.
QList<HeaderField> headerFields(const QByteArray &text, qsizetype headerEnd)
{
    QList<HeaderField> fields;
    bool inField = false;
    qsizetype lineStart = 0;
    while (lineStart < headerEnd) {
        // The line end of the last line is the start of the blank line: it is sought up to
        // and through it, so that a CR LF there is not taken for a CR in the value.
        const Line line = lineAt(text, lineStart, qMin(text.size(), headerEnd + 2));
        const qsizetype lineEnd = qMin(line.contentEnd, headerEnd);
        const qsizetype next = line.next;
        if (isContinuationLine(text, lineStart, lineEnd)) {
            if (inField) {
                fields.back().value.append(text.constData() + lineStart, lineEnd - lineStart);
                fields.back().end = next;
            }
        } else {
            // Sought within the line only, so a long header without colons stays linear.
            const char *const begin = text.constData();
            const qsizetype colon = std::find(begin + lineStart, begin + lineEnd, ':') - begin;
            inField = colon < lineEnd;
            if (inField)
                fields.push_back({ text.mid(lineStart, colon - lineStart).toLower(),
                    text.mid(colon + 1, lineEnd - colon - 1), lineStart, next });
        }
        lineStart = next;
    }
    for (HeaderField &field : fields)
        field.value = trimSpaces(field.value);
    return fields;
}

// The key under which two addresses are the same recipient: the local part as written (it may
// be case-sensitive, RFC 5321 section 2.4), the domain in any letter case.
QByteArray recipientKey(const QByteArray &path)
{
    const qsizetype at = path.lastIndexOf('@');
    return path.left(at + 1) + path.mid(at + 1).toLower();
}

void addRecipients(OutboxMessage &message, QSet<QByteArray> &seen, const HeaderField &field,
    const QByteArray &writtenName)
{
    const EnvelopeAddresses addresses = parseAddressList(field.value);
    if (addresses.unreadable)
        message.unusableRecipients.push_back(
            { writtenName, field.value, true, addresses.whyUnreadable });
    for (const QByteArray &text : addresses.unusable)
        message.unusableRecipients.push_back({ writtenName, text, false, {} });
    for (const QByteArray &path : addresses.paths) {
        const QByteArray key = recipientKey(path);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        message.forwardPaths.push_back(path);
    }
}

const QByteArray blindCopyName("bcc");

bool isLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Whether the line is the start of a Bcc field as HeaderFieldFilter tells it: the name in any
// letter case, blanks allowed before the colon.
bool isBlindCopyLine(const char *line, qsizetype length)
{
    const qsizetype nameLength = blindCopyName.size();
    if (length <= nameLength || QByteArray(line, nameLength).toLower() != blindCopyName)
        return false;
    qsizetype at = nameLength;
    while (
        at < length && isBlank(line[at]) && at - nameLength < HeaderFieldFilter::maximumNameSpace)
        ++at;
    return at < length && line[at] == ':';
}

// The Bcc fields, found by the very rules by which HeaderFieldFilter leaves them out of the
// data, so that every address taken out of the data gets its RCPT TO: lines end at CR LF, a
// bare CR or a bare LF, as the server reads them; the header block ends at the first empty
// line; a line that begins with a blank continues the field before it.
QList<HeaderField> blindCopyFields(const QByteArray &text)
{
    QList<HeaderField> fields;
    bool inField = false;
    const char *const begin = text.constData();
    const char *const end = begin + text.size();
    const char *line = begin;
    while (line < end) {
        const char *const lineEnd = std::find_if(line, end, isLineBreak);
        if (lineEnd == line)
            break; // the empty line that ends the header block
        const char *next = lineEnd;
        if (next < end)
            next += (*next == '\r' && next + 1 < end && next[1] == '\n') ? 2 : 1;
        if (inField && isBlank(*line)) {
            fields.back().value.append(line, lineEnd - line);
            fields.back().end = next - begin;
        } else {
            inField = isBlindCopyLine(line, lineEnd - line);
            if (inField) {
                const char *const colon = std::find(line, lineEnd, ':');
                fields.push_back({ blindCopyName, QByteArray(colon + 1, lineEnd - colon - 1),
                    line - begin, next - begin });
            }
        }
        line = next;
    }
    for (HeaderField &field : fields)
        field.value = trimSpaces(field.value);
    return fields;
}

// What the reader takes of a file: all of a small one; of a larger one its start, up to and
// past the blank line, or maximumHeaderBlock bytes when no blank line comes that early.
// Of a file not read whole, the open file and its status from before the reading, so that its
// text can be sent from it as it was read.
struct FileStart {
    QByteArray bytes;
    bool whole = false;
    int error = 0;
    QString notAFile; // what stands in the place of a listed file that is no file any more
    PosixFile file;
    struct stat status { };
};

int readSome(int fd, QByteArray &into, qsizetype count)
{
    const qsizetype start = into.size();
    into.resize(start + count);
    for (;;) {
        const ssize_t got = ::read(fd, into.data() + start, size_t(count));
        if (got < 0 && errno == EINTR)
            continue;
        into.resize(start + qMax<ssize_t>(got, 0));
        return got < 0 ? errno : 0;
    }
}

// The whole of a regular file whose size fstat has just given. One read of a byte more than
// that size finds the end at once, since a regular file reads short only at its end; a file
// that has grown or shrunk since is read on until a read finds nothing more.
int readWhole(int fd, qint64 size, QByteArray &into)
{
    constexpr qsizetype piece = 64 * 1024;
    into.resize(qsizetype(size) + 1);
    qsizetype used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, into.data() + used, size_t(into.size() - used));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            into.resize(used);
            return errno;
        }
        used += got;
        if (got == 0 || (used == size && used < into.size()))
            break;
        if (used == into.size())
            into.resize(used + qMax(piece, used));
    }
    into.resize(used);
    return 0;
}

// What a listed name that is no regular file any more now stands for, in the user's words.
QString whatStandsThere(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe (FIFO)");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("a device");
}

// ToSend: the file a message is sent from; HeaderOnly: a look at what it holds, nothing kept.
enum class Reading { ToSend, HeaderOnly };

// One open and one fstat a file, then its reads. The open does not wait, so that a pipe put
// where a file was cannot block the window, and only a regular file is read. O_NONBLOCK stays
// set: it has no effect on the reads of a regular file.
FileStart readFileStart(
    const QByteArray &path, qint64 wholeReadLimit, Reading reading = Reading::ToSend)
{
    PosixFile file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    FileStart start;
    if (!file.isOpen()) {
        start.error = file.openErrno();
        return start;
    }
    struct stat &status = start.status;
    if (::fstat(file.descriptor(), &status) != 0) {
        start.error = errno;
        return start;
    }
    if (!S_ISREG(status.st_mode)) {
        start.error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        start.notAFile = whatStandsThere(status.st_mode);
        return start;
    }
    if (status.st_size <= wholeReadLimit) {
        start.error = readWhole(file.descriptor(), status.st_size, start.bytes);
        start.whole = true;
        return start;
    }
    // The text is read later, and must then be the one whose header is read now.
    if (reading == Reading::ToSend && (start.error = settleStatus(file.descriptor(), status)))
        return start;
    constexpr qsizetype piece = 64 * 1024;
    while (start.bytes.size() < OutboxReader::maximumHeaderBlock) {
        const qsizetype before = start.bytes.size();
        if ((start.error = readSome(file.descriptor(), start.bytes, piece)))
            return start;
        if (start.bytes.size() == before) {
            start.whole = true; // it has shrunk since
            return start;
        }
        // The blank line's three bytes at most may have begun in the piece before.
        if (findHeaderEnd(start.bytes, qMax<qsizetype>(0, before - 2)).found()) {
            if (reading == Reading::ToSend)
                start.file = std::move(file);
            return start;
        }
    }
    // No blank line this early: not sendable. What was read still tells whether the file
    // looks like mail.
    return start;
}

// A line that is a header field as RFC 5322 writes one (section 2.2): a name of printable
// characters other than the colon, then the colon.
bool isFieldLine(const QByteArray &text, qsizetype lineStart, qsizetype contentEnd)
{
    qsizetype at = lineStart;
    while (at < contentEnd && text[at] > ' ' && text[at] < 127 && text[at] != ':')
        ++at;
    return at > lineStart && at < contentEnd && text[at] == ':';
}

// Where a file without a blank line would have its header: the lines from its start that are
// header fields, or continue one.
qsizetype leadingFieldLinesEnd(const QByteArray &text)
{
    qsizetype lineStart = 0;
    while (lineStart < text.size()) {
        const Line line = lineAt(text, lineStart, text.size());
        const bool partOfAField = isFieldLine(text, lineStart, line.contentEnd)
            || (lineStart > 0 && isContinuationLine(text, lineStart, line.contentEnd));
        if (!partOfAField)
            return lineStart;
        lineStart = line.next;
    }
    return lineStart;
}

bool hasSenderOrRecipientField(const QList<HeaderField> &fields)
{
    return std::any_of(fields.begin(), fields.end(),
        [](const HeaderField &field) { return field.name == "from" || field.name == "to"; });
}

// A file that the reader passes over is named to the user only when it looks like mail: it
// has a From or To field, or a header block that begins with a field. A note, a list or an
// empty file in the outbox folder is not mail, and nobody needs to hear of it.
bool looksLikeMail(const QByteArray &text, const HeaderEnd &end)
{
    if (!end.found())
        return hasSenderOrRecipientField(headerFields(text, leadingFieldLinesEnd(text)));
    return hasSenderOrRecipientField(headerFields(text, end.headerEnd))
        || (end.headerEnd > 0 && isFieldLine(text, 0, lineAt(text, 0, end.headerEnd).contentEnd));
}

// A value as the user is shown it in a box: control characters as visible escapes, so that a
// CR or NUL that made it unreadable shows where it is; a long one cut.
QString shownValue(const QByteArray &value)
{
    constexpr qsizetype limit = 200;
    QString shown = visibleText(QString::fromUtf8(value.left(limit)));
    if (value.size() > limit)
        shown += QStringLiteral("...");
    return shown;
}

// Why a From or To value as the reader found it cannot be used; empty when it can.
QString whyUnusable(const char *name, bool present, const QByteArray &value)
{
    const QString field = QLatin1String(name);
    if (!present)
        return QStringLiteral("no %1 line").arg(field);
    if (value.isEmpty())
        return QStringLiteral("empty %1 line").arg(field);
    if (!isSafeEnvelopeValue(value))
        return QStringLiteral("unreadable %1 line: %2").arg(field, shownValue(value));
    return {};
}

QString whyNoSender(const QByteArray &value)
{
    const EnvelopeAddresses addresses = parseAddressList(value);
    if (addresses.unreadable && !addresses.whyUnreadable.isEmpty())
        return QStringLiteral("unreadable From line, since %1: %2")
            .arg(addresses.whyUnreadable, shownValue(value));
    if (addresses.unreadable)
        return QStringLiteral("unreadable From line: %1").arg(shownValue(value));
    return QStringLiteral("no address in the From line that a server can take: %1")
        .arg(shownValue(value));
}

} // namespace

OutboxFileReading readOutboxText(const QByteArray &text)
{
    const HeaderEnd end = findHeaderEnd(text);
    OutboxFileReading reading;
    const auto notSendable = [&](const QString &reason) {
        if (looksLikeMail(text, end))
            reading.whyNotSendable = reason;
        return reading;
    };
    if (!end.found())
        return notSendable(QStringLiteral("no blank line after the header"));
    OutboxMessage message;
    const QList<HeaderField> fields = headerFields(text, end.headerEnd);
    bool hasFrom = false;
    bool hasTo = false;
    for (const HeaderField &field : fields) {
        if (field.name == "from") {
            message.mailFrom = field.value;
            hasFrom = true;
        } else if (field.name == "to") {
            message.mailTo = field.value;
            hasTo = true;
        }
    }
    for (const QString &reason : { whyUnusable("From", hasFrom, message.mailFrom),
             whyUnusable("To", hasTo, message.mailTo) }) {
        if (!reason.isEmpty())
            return notSendable(reason);
    }
    message.reversePath = envelopeAddress(message.mailFrom);
    if (message.reversePath.isEmpty())
        return notSendable(whyNoSender(message.mailFrom));

    QSet<QByteArray> seen;
    for (const HeaderField &field : fields) {
        if (field.name == "to" || field.name == "cc")
            addRecipients(message, seen, field, text.mid(field.start, field.name.size()));
    }
    const QList<HeaderField> blindCopies = blindCopyFields(text);
    for (const HeaderField &field : blindCopies)
        addRecipients(message, seen, field, text.mid(field.start, blindCopyName.size()));
    message.hasBlindCopies = !blindCopies.isEmpty();
    message.mailText = text;
    reading.message = std::move(message);
    return reading;
}

OutboxMessage parseOutboxFile(const QByteArray &text)
{
    return readOutboxText(text).message;
}

QByteArray textToSend(const OutboxMessage &message)
{
    if (!message.hasBlindCopies)
        return message.mailText; // shared, not copied
    HeaderFieldFilter filter(blindCopyName);
    QByteArray text;
    text.reserve(message.mailText.size());
    filter.filter(message.mailText, text);
    filter.finish(text);
    return text;
}

QByteArray envelopeAddress(const QByteArray &value)
{
    return parseAddressList(value).paths.value(0);
}

bool OutboxReader::GetNext()
{
    for (;;) {
        m_message = {};
        if (m_fileIndex >= m_listing.count())
            return false;
        // The entry's own bytes, not its decoded name: a name that is not UTF-8 opens too.
        const QByteArray path = m_listing.entryPath(m_fileIndex);
        FileStart file = readFileStart(path, m_wholeReadLimit);
        ++m_fileIndex;
        // A file that went away or cannot be read is passed over like one that is not
        // sendable; the rest of the outbox still goes out. One that is no file any more (a
        // folder or a pipe put in its place) is named, since it was listed as one.
        if (file.error) {
            if (!file.notAFile.isEmpty())
                m_skipped.push_back({ m_listing.entry(m_fileIndex - 1),
                    QStringLiteral("it is now %1, not a file").arg(file.notAFile) });
            continue;
        }
        // The header block and the Bcc fields end at or before the blank line, so its start
        // tells all that the whole file would.
        OutboxFileReading reading = readOutboxText(file.bytes);
        if (!reading.message.isSendable()) {
            if (!reading.whyNotSendable.isEmpty())
                m_skipped.push_back({ m_listing.entry(m_fileIndex - 1), reading.whyNotSendable });
            continue;
        }
        m_message = std::move(reading.message);
        if (!file.whole) {
            m_message.mailText.clear();
            m_message.textFile = std::make_shared<const OpenOutboxFile>(
                std::move(file.file), path, file.status, std::move(file.bytes));
        }
        return true;
    }
}

bool OutboxReader::wouldBeSent(qsizetype index) const
{
    if (index < 0 || index >= m_listing.count())
        return false;
    const FileStart file
        = readFileStart(m_listing.entryPath(index), m_wholeReadLimit, Reading::HeaderOnly);
    if (file.error)
        return false;
    const OutboxMessage message = parseOutboxFile(file.bytes);
    return (!message.mailText.isEmpty() || !file.whole) && !message.forwardPaths.isEmpty();
}

} // namespace tandemlark
