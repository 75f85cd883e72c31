#pragma once

#include "window/FileServices.h"
#include "window/InboxFolder.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>

namespace tandemlark {

// Stores downloaded messages in the inbox folder without ever losing or replacing a file.
//
// Each message goes to a hidden temporary file first and is then moved to its name without
// replacing anything, so a partial ".eml" never appears. When "N.eml" is taken the message
// goes to the first free "N-2.eml", "N-3.eml", ...; when a file already stored under that
// number holds exactly the same bytes (the same message fetched again after a session that
// broke off before QUIT), nothing is written. Files are made durable in one batch by
// syncStored(), which the session calls before QUIT lets the server remove the messages;
// their writing-back starts as soon as each is written, so the batch finds little left to do.
class MessageStore {
public:
    // Makes one open file or folder durable; 0 or an errno value. fsync(2) unless a test
    // watches what is synced.
    using FileSync = std::function<int(int descriptor)>;

    explicit MessageStore(InboxFolder inbox);

    // Stores message (without its final CR LF, which the file gets) under number.
    FileStatus store(qint16 number, QByteArrayView message);

    // Flushes everything stored since the last call to disk, folder entries included.
    FileStatus syncStored();

    void setFileSync(FileSync sync) { m_fileSync = std::move(sync); }

    static QString fileName(qint16 number, int copy);

private:
    FileStatus writeTemporary(QByteArrayView message, QString &temporaryPath) const;

    InboxFolder m_inbox;
    FileSync m_fileSync;
    QStringList m_unsynced; // stored since the last syncStored()
};

// Removes the "." that the server added in front of every line that begins with one
// (RFC 1939, section 3), in place; returns the new size. data holds whole lines, each ended
// by CR LF; a line begins at the start of data or after a CR LF, never after a bare LF.
// Working in place keeps a large message from being held twice.
qsizetype unstuffDots(char *data, qsizetype size);

} // namespace tandemlark
