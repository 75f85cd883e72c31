// SPDX-License-Identifier: GPL-3.0-or-later
// The message data of the SMTP session going out, after the server's 354: read piece by piece
// as the connection takes it, sent and shown, and ended, abandoned or broken off. Only the
// sending of the data is here: which reply leads to it and what follows its end are the state
// machine's, in SmtpSession.cpp; the text of each piece is MessageDataReader's.
#include "SmtpSession.h"

#include "HandlerScope.h"
#include "MessageDataReader.h"
#include "SmtpLog.h"
#include "feedback/StatusSink.h"
#include "net/Connection.h"
#include "outbox/OutboxReader.h"

namespace tandemlark {

// The message goes out as the connection takes it, each piece sent and then shown; the
// status box and the log see one text, the whole data as sent.
void SmtpSession::startData()
{
    // A file's pieces are read on a worker; one that was not read yet when wanted comes back
    // as an event of its own.
    m_data = std::make_unique<MessageDataReader>(
        m_reader.message(), m_dataPieceSize, [this] { resumeData(); });
    m_dataEchoBegun = false;
    // Not idle while the data goes out: every piece taken restarts the wait.
    m_connection.awaitReply(m_dataReplyTimeoutMs);
    pumpData();
}

void SmtpSession::pumpData()
{
    if (m_pumping)
        return;
    m_pumping = true;
    qint64 sentThisTurn = 0;
    QByteArray piece;
    // While the log's worker is behind, the data waits for it (logProgressed()).
    while (
        m_data && m_connection.bytesToWrite() < sendQueueLimit && !(m_log && m_log->isBehind())) {
        if (sentThisTurn >= turnLimit) {
            scheduleContinue(); // the connection took it all: go on after other events
            break;
        }
        if (const TextStatus fault = m_data->next(piece)) {
            breakOffData(*fault);
            break;
        }
        if (m_data->waiting())
            break; // the reader calls back once the worker has read it
        if (piece.isEmpty())
            continue; // all of it held back by the Bcc filter until the line shows
        if (m_pipelining && m_data->atEnd()) {
            finishDataAhead(piece);
            break;
        }
        if (!sendOrFail(piece))
            break;
        sentThisTurn += piece.size();
        showDataPiece(piece);
        if (m_data->atEnd())
            finishData();
    }
    m_pumping = false;
}

bool SmtpSession::waitsForData() const
{
    return m_data && m_data->waiting();
}

void SmtpSession::showDataPiece(const QByteArray &piece)
{
    if (m_dataEchoBegun) {
        m_status.appendText(piece);
    } else {
        m_status.beginText(piece);
        m_dataEchoBegun = true;
    }
}

void SmtpSession::finishData()
{
    m_data.reset();
    m_status.endText();
    m_dataEchoBegun = false;
    m_connection.awaitReply(m_dataReplyTimeoutMs);
    m_smtpState = AwaitingNextMessage;
    m_answering = Answering::EndOfData;
}

void SmtpSession::abandonData()
{
    m_data.reset();
    if (m_dataEchoBegun)
        m_status.endText(); // the log's entry ends with what went out
    m_dataEchoBegun = false;
}

// The file is not as it was read: the message must never reach its end of data, so the
// connection is reset with what it still holds unsent, and the session ends there.
void SmtpSession::breakOffData(const TextFault &fault)
{
    m_connection.Abort();
    m_active = false;
    m_report.textFault(fault, true);
    endSession();
}

// The connection took some of the data: send more, and once it has all gone, take the
// replies that came meanwhile.
void SmtpSession::continueData()
{
    m_continueScheduled = false;
    resumeData();
}

void SmtpSession::resumeData()
{
    if (!m_data || m_pumping)
        return;
    if (m_handlerDepth > 0) {
        scheduleContinue();
        return;
    }
    {
        const HandlerScope scope(m_handlerDepth);
        pumpData();
        if (!m_data)
            handlePendingReplies();
    }
    showPendingBoxes();
}

void SmtpSession::scheduleContinue()
{
    if (m_continueScheduled)
        return;
    m_continueScheduled = true;
    QMetaObject::invokeMethod(this, &SmtpSession::continueData, Qt::QueuedConnection);
}

} // namespace tandemlark
