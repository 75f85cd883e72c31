#include "MessageDataReader.h"

#include "OutboxReader.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tandemlark {

MessageDataReader::MessageDataReader(const OutboxMessage &message, qsizetype pieceSize)
    : m_text(message.mailText)
    , m_path(message.textFile)
    , m_pieceSize(qMax<qsizetype>(1, pieceSize))
{
    if (message.hasBlindCopies)
        m_blindCopies = std::make_unique<HeaderFieldFilter>("bcc");
}

FileStatus MessageDataReader::open()
{
    if (m_path.isEmpty())
        return std::nullopt;
    const QString shownPath = QFile::decodeName(m_path);
    PosixFile file(m_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!file.isOpen())
        return FileError::fromErrno(file.openErrno(), shownPath);
    if (const int err = file.requireRegularFile())
        return FileError::fromErrno(err, shownPath);
    m_file = std::move(file);
    return std::nullopt;
}

// The next piece of the text as read, and whether the text ends with it.
FileStatus MessageDataReader::readText(QByteArray &raw, bool &end)
{
    if (m_path.isEmpty()) {
        raw = m_text.mid(m_offset, m_pieceSize);
        m_offset += raw.size();
        end = m_offset >= m_text.size();
        return std::nullopt;
    }
    raw.resize(m_pieceSize);
    for (;;) {
        const ssize_t got = ::read(m_file.descriptor(), raw.data(), size_t(m_pieceSize));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int err = errno;
            raw.clear();
            return FileError::fromErrno(err, QFile::decodeName(m_path));
        }
        raw.resize(got);
        end = got == 0;
        return std::nullopt;
    }
}

FileStatus MessageDataReader::next(QByteArray &piece)
{
    piece.clear();
    if (m_atEnd)
        return std::nullopt;
    bool end = false;
    if (const FileStatus error = readText(m_raw, end))
        return error;
    QByteArrayView text = m_raw;
    if (m_blindCopies) {
        m_filtered.clear();
        m_blindCopies->filter(m_raw, m_filtered);
        if (end)
            m_blindCopies->finish(m_filtered);
        text = m_filtered;
    }
    m_encoder.encode(text, piece);
    if (end) {
        piece.append(m_encoder.finish());
        m_atEnd = true;
        m_file.close();
    }
    return std::nullopt;
}

} // namespace tandemlark
