// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "files/OutboxListing.h"
#include "net/TcpConnection.h"
#include "outbox/OutboxReader.h"
#include "smtp/SmtpLog.h"
#include "smtp/SmtpSession.h"
#include "support/Recorders.h"
#include "window/SmtpLogFeed.h"
#include "window/StatusBox.h"

namespace tandemlark::test {

// Send Mail on the real socket, wired as the window wires it but without the window: the
// outbox's listing and reader, smtp.log feeding the status box, the boxes recorded, and a
// log that cannot be appended to ending the session with its box.
struct SmtpSendHarness {
    // port: the server's for a plain host name given to SendMail.
    explicit SmtpSendHarness(const QString &outboxPath, quint16 port = SmtpSession::defaultPort)
        : listed(!listing.setPath(outboxPath))
        , session(connection, text3, boxes, reader, port)
    {
        feedSmtpLog(text3, log);
        session.setLog(&log);
        QObject::connect(&log, &SmtpLog::appendFailed, &session,
            [this](const FileError &e) { session.reportFailure(e.description); });
    }

    OutboxListing listing;
    const bool listed; // the outbox folder was listed
    OutboxReader reader { listing };
    StatusBox text3;
    SmtpLog log { listing };
    TcpConnection connection;
    RecordingBoxes boxes;
    SmtpSession session;
};

} // namespace tandemlark::test
