// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "files/PosixFile.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <sys/stat.h>

namespace tandemlark {

// Why a message's text cannot go out as it was read: the file has changed since, or it could
// not be read.
struct TextFault {
    enum class Kind { Changed, Unreadable };
    Kind kind = Kind::Changed;
    QString detail; // what changed, or the platform's description of the error
};
// std::nullopt while the text is as it was read.
using TextStatus = std::optional<TextFault>;

// An outbox file too large to hold, kept open from the moment its header block was read. Its
// text goes out from this descriptor, never from the name again, so the envelope and the data
// come from one file whatever is renamed over the name meanwhile; and since what the file was
// then is kept too, a file written to since is never sent as if it were the one read.
class OpenOutboxFile {
public:
    // status: the file's as taken before start was read from its beginning (settleStatus).
    // Its identity is that of the descriptor, which no rename or deletion changes.
    OpenOutboxFile(PosixFile file, QByteArray path, const struct stat &status, QByteArray start);

    OpenOutboxFile(const OpenOutboxFile &) = delete;
    OpenOutboxFile &operator=(const OpenOutboxFile &) = delete;

    // The entry's own bytes, for what the user is shown.
    const QByteArray &path() const { return m_path; }
    qint64 size() const { return qint64(m_status.st_size); }

    // Whether the file is still as it was read: the same size and modification time. What
    // changes only its names or attributes (renamed, linked, deleted, its permissions changed)
    // leaves the open file's bytes as they were, and is no change.
    TextStatus check() const;
    // count bytes from offset, into 'into'; fewer than asked for, or other bytes than those
    // the header was read from, mean the file has changed.
    TextStatus read(qint64 offset, qsizetype count, QByteArray &into) const;
    // Once every byte has been read: nothing follows them, and check() still holds. The end of
    // the data may go out only after this.
    TextStatus checkEnd() const;

private:
    TextFault unreadable(int err) const;

    const PosixFile m_file;
    const QByteArray m_path;
    const struct stat m_status;
    const QByteArray m_start;
};

// Makes the open file's status, just taken by fstat, one that OpenOutboxFile can remember. On a
// file system that stamps its times from the clock's coarse tick, a write later in the tick
// now running would leave the modification time as it is; a file written in it is therefore
// looked at again once the tick is over (a few times at most: one written without pause shows
// it by its size and times later).
int settleStatus(int fd, struct stat &status);

} // namespace tandemlark
