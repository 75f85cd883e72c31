// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary server bytes into the secure forms of the SMTP session (EHLO, STARTTLS, the
// login). The input's first byte picks smtps:// or submission://; then 0x01 separates the
// pieces the server sends, each in one event, and a piece that begins with 0x02 is preceded
// by the end of the TLS handshake. Whatever the server sends, no credential may be shown or
// logged, nothing may go out between STARTTLS and the end of the handshake, and no bare CR
// or LF may reach the wire.
#include "files/OutboxListing.h"
#include "outbox/OutboxReader.h"
#include "smtp/SmtpSession.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

const QString user = QStringLiteral("fuzz@example.org");
const QString password = QStringLiteral("fuzz password");

const OutboxListing &outbox()
{
    static QTemporaryDir folder;
    static OutboxListing listing;
    static const bool ready = [] {
        QFile out(folder.filePath(QStringLiteral("1.eml")));
        if (!out.open(QIODevice::WriteOnly))
            return false;
        out.write("From: A <a@example.com>\r\nTo: b@example.org\r\n\r\nhello\r\n");
        out.close();
        return !listing.setPath(folder.path()).has_value();
    }();
    if (!ready)
        std::abort();
    return listing;
}

bool carriesACredential(const QByteArray &text)
{
    const QByteArray secret = password.toUtf8();
    const QByteArray plain = '\0' + user.toUtf8() + '\0' + secret;
    return text.contains(secret) || text.contains(secret.toBase64())
        || text.contains(plain.toBase64());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    OutboxReader reader(outbox());
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    SmtpSession session(connection, status, boxes, reader);
    session.SendMail((input[0] & 1) ? QStringLiteral("submission://fuzz.test")
                                    : QStringLiteral("smtps://fuzz.test"),
        { user, password });
    bool secured = (input[0] & 1) == 0;
    for (QByteArray piece : input.mid(1).split('\x01')) {
        if (piece.startsWith('\x02')) {
            piece.remove(0, 1);
            if (connection.secure)
                secured = true;
            connection.tlsDone();
        }
        const QByteArray before = connection.wire;
        connection.serverSends(piece);
        // Before the handshake is done, nothing may follow STARTTLS.
        if (!secured && connection.wire != before && before.endsWith(FakeConnection::startTlsMark))
            std::abort();
    }

    QByteArray wire = connection.wire;
    wire.replace(FakeConnection::startTlsMark, QByteArray());
    if (wire.count('\n') != wire.count("\r\n") || wire.count('\r') != wire.count("\r\n"))
        std::abort();
    for (const QByteArray &text : status.texts) {
        if (carriesACredential(text))
            std::abort();
    }
    for (const ShownBox &box : boxes.boxes) {
        if (carriesACredential(box.text.toUtf8()))
            std::abort();
    }
    if (!connection.secure && wire.contains("AUTH")) // never a login in plain text
        std::abort();
    return 0;
}
