// SPDX-License-Identifier: GPL-3.0-or-later
// The messages of a download as they come in: the reply to RETR gathered from the bytes that
// arrive, its body decoded and written to the store piece by piece, DELE once a message is
// stored, and the sync of everything stored before QUIT lets the server delete the messages.
// The login, the count and the other replies are Pop3Session.cpp's.
#include "Pop3Session.h"

#include "Pop3Text.h"
#include "feedback/StatusSink.h"
#include "net/Connection.h"
#include "store/MessageStore.h"

#include <QLocale>

namespace tandemlark {

using pop3text::crlf;
using pop3text::shortened;

// True when a message was completed, so that what follows it is taken next.
bool Pop3Session::gatherMessage()
{
    QByteArray bytes = std::exchange(m_pending, {});
    qsizetype from = 0;
    if (!m_messageStarted) {
        m_mailBuffer.append(bytes);
        from = takeStatusLines();
        if (from < 0)
            return false;
        bytes = std::exchange(m_mailBuffer, {});
    }
    if (from >= bytes.size())
        return false;
    m_feeding = bytes; // the decoder's pieces of it go to the store's worker without a copy
    from += feedMessage(QByteArrayView(bytes).sliced(from));
    m_feeding = QByteArray();
    if (!m_active)
        return false;
    if (from < bytes.size()) {
        m_pending = bytes.sliced(from); // the beginning of the next reply
        m_lineScanFrom = 0;
    }
    return !m_messageStarted;
}

// Ahead of the message stand the reply to the DELE sent with this RETR (for every message but
// the first) and the RETR status line. A refused DELE leaves the message on the server and
// the session goes on; a refused RETR stops it. Returns where the message begins in
// mailBuffer, or -1 while the status lines are incomplete or when the session stopped.
qsizetype Pop3Session::takeStatusLines()
{
    // Pipelined, each reply is taken on its own, the DELE's among them.
    const int lines = m_pipelining || m_mailIndex == m_mailCount ? 1 : 2;
    qsizetype lineStart = 0;
    qsizetype end = -1;
    for (int line = 0; line < lines; ++line) {
        if (line > 0)
            lineStart = end + crlf.size();
        end = m_mailBuffer.indexOf(crlf, lineStart);
        if (end < 0) {
            if (m_mailBuffer.size() - lineStart > maximumReplyLine)
                refuse(shortened(m_mailBuffer.mid(lineStart)));
            return -1;
        }
    }
    const QByteArray retrStatus = m_mailBuffer.mid(lineStart, end + crlf.size() - lineStart);
    if (!retrStatus.startsWith('+')) {
        refuse(retrStatus);
        return -1;
    }
    if (const FileStatus error = m_store.beginMessage()) {
        fail(error->description);
        return -1;
    }
    // The decoder begins at a line start: the CR LF of the status line may be the first of
    // the terminator, as in an empty message.
    m_decoder.reset();
    m_writeError.reset();
    m_messageStarted = true;
    return end + crlf.size();
}

// Decodes bytes of the message into its file; returns how many belonged to the message.
qsizetype Pop3Session::feedMessage(QByteArrayView bytes)
{
    const MessageDecoder::Fed fed = m_decoder.feed(bytes);
    switch (fed.outcome) {
    case MessageDecoder::Outcome::NeedsMore:
        break;
    case MessageDecoder::Outcome::SinkFailed:
        failWrite();
        break;
    case MessageDecoder::Outcome::Complete:
        storeMessage();
        break;
    }
    return fed.consumed;
}

// The message is complete; the store's worker still writes its last bytes and closes its file,
// and nothing more is taken from the server until it has (messageStored()).
void Pop3Session::storeMessage()
{
    // Every stored file ends with one CR LF more than the message.
    if (!m_decoder.appendAfterMessage(crlf)) {
        failWrite();
        return;
    }
    m_messageStarted = false;
    m_storing = true;
    m_store.startFinish(m_mailIndex);
    finishStoring();
}

// Once the message's file is written, closed and named, its DELE may go out; true when the
// store has told its outcome.
bool Pop3Session::finishStoring()
{
    const std::optional<FileStatus> outcome = m_store.takeFinished();
    if (!outcome)
        return false;
    m_storing = false;
    if (*outcome) {
        if (m_store.reserveReached()) {
            m_writeError = *outcome;
            failWrite();
        } else {
            fail((*outcome)->description);
        }
        return true;
    }
    messageStored();
    return true;
}

void Pop3Session::messageStored()
{
    if (m_pipelining) {
        storePipelined();
        return;
    }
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

// The store's worker has written some of what it was given: a message may be stored now, a
// write may have failed, and the backlog may be short enough to take data again. Handled as
// an event of the connection is, its commands written together and its box shown at its end.
void Pop3Session::writesProgressed()
{
    if (!m_active)
        return;
    if (m_storing) {
        if (!finishStoring()) {
            holdWhileWriting();
            return;
        }
        processPending();
        if (!m_storing)
            flushQueued();
    } else if (m_messageStarted) {
        if (const FileStatus error = m_store.writeFailure()) {
            m_writeError = error;
            failWrite();
        }
    }
    holdWhileWriting();
    showBox();
}

// What the server sends waits in the connection's bounded buffer, and then in the system's,
// while the store's worker has a backlog to write or a message to finish: the server is held
// back by TCP, and the program's memory does not grow with a disk that is slower than the
// line. Our own disk keeps the session waiting meanwhile, not the server, so the reply wait
// pauses too.
void Pop3Session::holdWhileWriting()
{
    const bool hold = m_active && (m_storing || m_store.writesBacklogged());
    if (hold == m_readingHeld)
        return;
    m_readingHeld = hold;
    m_connection.holdReading(hold);
    if (hold)
        m_connection.stopAwaitingReply();
    else if (!m_syncing)
        m_connection.awaitReply(m_replyTimeoutMs);
}

// The pipelined session: the message's file is complete and closed, so its DELE may go out,
// with the RETR that keep the window full. Once every message is in, the sync comes first,
// and QUIT after it, as in the session without pipelining.
void Pop3Session::storePipelined()
{
    m_expected.pop_front();
    --m_retrInFlight;
    queue("DELE " + QByteArray::number(m_mailIndex), {});
    m_expected.push_back({ Expected::Command::Dele, m_mailIndex });
    if (m_retrInFlight == 0 && m_nextRetr == 0) {
        if (flushQueued())
            quit();
        return;
    }
    requestMore();
}

// Further RETR, as long as the window has room and the server takes in its commands.
void Pop3Session::requestMore()
{
    while (m_nextRetr > 0 && m_retrInFlight < pipelineDepth
        && (m_retrInFlight == 0
            || m_connection.bytesToWrite() + m_queued.size() <= pipelineUnsentBytes)) {
        const QByteArray command = "RETR " + QByteArray::number(m_nextRetr);
        queue(command, command);
        m_expected.push_back({ Expected::Command::Retr, m_nextRetr });
        ++m_retrInFlight;
        --m_nextRetr;
    }
}

// The next reply the pipelined session waits for, taken in the order the commands went out.
// True when it was taken whole, so that what follows it is taken next.
bool Pop3Session::takePipelinedReply()
{
    if (m_expected.empty()) {
        // Only after QUIT: the first reply ends the session, as it does without pipelining.
        QByteArray reply;
        if (!takeReplyLine(reply))
            return false;
        m_status.setText(reply);
        handleReply(reply);
        return m_active;
    }
    const Expected next = m_expected.front();
    if (next.command == Expected::Command::Retr) {
        m_mailIndex = next.number;
        return gatherMessage();
    }
    QByteArray reply;
    if (!takeReplyLine(reply))
        return false;
    m_expected.pop_front();
    if (m_popState == Quitting)
        m_status.setText(reply);
    judgeDeleReply(reply);
    return m_active;
}

// A refused DELE leaves its message on the server and the session goes on, as without
// pipelining; the reply to the last DELE, after QUIT, ends the session, and a refusal there
// is reported.
void Pop3Session::judgeDeleReply(const QByteArray &reply)
{
    if (m_popState == Quitting && m_expected.empty())
        handleReply(reply);
}

void Pop3Session::queue(const QByteArray &command, const QByteArray &echo)
{
    m_queued.append(command).append(crlf);
    if (!echo.isEmpty())
        m_status.setText(echo);
}

bool Pop3Session::flushQueued()
{
    if (!m_active) {
        m_queued.clear();
        return false;
    }
    if (m_queued.isEmpty())
        return true;
    const QByteArray commands = std::exchange(m_queued, {});
    if (const auto error = m_connection.SendData(commands)) {
        fail(error->description);
        return false;
    }
    m_connection.awaitReply(m_replyTimeoutMs);
    return true;
}

// The message could not be written; nothing of it is left in the inbox, and without DELE it
// stays on the server. A message that would eat into the disk's reserve is refused outright
// and the connection closed: it may be one that never ends.
void Pop3Session::failWrite()
{
    m_messageStarted = false;
    if (!m_store.reserveReached()) {
        fail(m_writeError ? m_writeError->description
                          : QStringLiteral("The message could not be written."));
        return;
    }
    m_connection.Close();
    fail(QStringLiteral("Message %1 was not stored, since it would leave less than %2 of free "
                        "space on the drive of the inbox folder %3; it stays on the server.")
             .arg(m_mailIndex)
             .arg(QLocale::c().formattedDataSize(
                 m_store.reserveBytes(), 0, QLocale::DataSizeIecFormat))
             .arg(m_store.inboxPath()));
}

// The server removes the messages marked for deletion once it sees QUIT (RFC 1939,
// section 6), so every stored file must be on disk before then. Without QUIT the server
// keeps them all. The sync runs on a worker thread; QUIT goes out once it reports success.
void Pop3Session::quit()
{
    m_popState = Quitting;
    m_deleReplyBeforeQuit = true;
    m_syncing = true;
    // Nothing is asked of the server while the disk works; QUIT starts the wait again.
    m_connection.stopAwaitingReply();
    m_syncWatcher.setFuture(m_store.startSync());
}

void Pop3Session::syncFinished()
{
    const QFuture<MessageStore::SyncOutcome> future = m_syncWatcher.future();
    if (!future.isFinished() || future.resultCount() == 0)
        return;
    const FileStatus error = m_store.takeSyncOutcome(future.result());
    if (!std::exchange(m_syncing, false) || !m_active)
        return; // a new Get Mail or a broken connection came first: no QUIT
    if (error) {
        m_connection.Close();
        fail(QStringLiteral("The downloaded mail could not be saved to disk safely, so it was "
                            "left on the server: %1")
                 .arg(error->description));
    } else if (send("QUIT", "QUIT")) {
        processPending();
    }
    showBox();
}

} // namespace tandemlark
