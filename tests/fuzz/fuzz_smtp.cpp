// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary server bytes, arbitrarily split, into an SMTP session that sends a small outbox,
// its messages read from memory or from their files in pieces of any size, and the data
// drained by the connection in pieces of any size between the server's bytes.
// Whatever the server sends, no bare CR or LF may reach the wire, every message's data must end
// where the session ends it, every MAIL and RCPT line holds a bare path, and the Bcc line never
// goes out. No box and no status box shows a control or bidirectional character that a
// server sent: only the line ends of the program's own texts.
#include "feedback/ForeignText.h"
#include "files/OutboxListing.h"
#include "outbox/OutboxReader.h"
#include "smtp/SmtpSession.h"
#include "smtp/Transparency.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "window/StatusBox.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

const OutboxListing &outbox()
{
    static QTemporaryDir folder;
    static OutboxListing listing;
    static const bool ready = [] {
        const char *const files[][2] = {
            { "1.eml",
                "From: A <a@example.com>\r\nTo: b@example.org\r\n\r\n.dot\r\nbare\nlf\rcr\r\n" },
            { "2.eml", "From: c@example.com\r\nTo: d@example.org\r\n\r\nsecond" },
            { "3.eml",
                "From: <e@example.com> (SIZE=1)\r\nTo: f@example.org, \"G, g\" <g@example.org>\r\n"
                "Cc: h@example.org (H)\r\nBcc: i@example.org,\r\n j@example.org\r\n\r\nthird" },
        };
        for (const auto &file : files) {
            QFile out(folder.filePath(QLatin1String(file[0])));
            if (!out.open(QIODevice::WriteOnly))
                return false;
            out.write(file[1]);
        }
        return !listing.setPath(folder.path()).has_value();
    }();
    if (!ready)
        std::abort();
    return listing;
}

// Whether the text shows nothing that visibleText would escape, but for line ends: LF, and
// in a box also CR LF.
bool showsNoControls(const QString &text, bool crlfAllowed)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool lineEnd = c == u'\n'
            || (crlfAllowed && c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n');
        if (needsEscape(c) && !lineEnd)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    OutboxReader reader(outbox());
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    SmtpSession session(connection, status, boxes, reader);
    if (input.ConsumeBool())
        reader.setWholeReadLimit(0);
    session.setDataPieceSize(input.ConsumeIntegralInRange<qsizetype>(1, 64));
    connection.holdWrites = input.ConsumeBool();
    session.SendMail(QStringLiteral("fuzz.test"));
    while (input.remaining_bytes() > 0) {
        if (connection.holdWrites && input.ConsumeBool()) {
            connection.drain(input.ConsumeIntegralInRange<qint64>(1, 256));
            continue;
        }
        const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::string bytes = input.ConsumeBytesAsString(piece);
        connection.serverSends(QByteArray(bytes.data(), qsizetype(bytes.size())));
    }
    // Each message's data is exactly that of its whole text, wherever it was cut.
    static const QByteArrayList allData = [] {
        QByteArrayList data;
        OutboxReader whole(outbox());
        while (whole.GetNext())
            data.push_back(smtpData(textToSend(whole.message())));
        return data;
    }();
    for (qsizetype from = 0; (from = connection.wire.indexOf("DATA\r\n", from)) >= 0;) {
        from += 6;
        const QByteArray rest = connection.wire.mid(from);
        // Or DATA was refused, and the next command follows.
        bool matches = rest.isEmpty() || rest.startsWith("RSET\r\n") || rest.startsWith("QUIT\r\n");
        for (const QByteArray &data : allData)
            matches = matches || rest.startsWith(data) || data.startsWith(rest.left(data.size()));
        if (!matches)
            std::abort();
    }

    for (const ShownBox &box : boxes.boxes) {
        if (!showsNoControls(box.text, true))
            std::abort();
    }
    for (const QByteArray &text : status.texts) {
        if (!showsNoControls(StatusBox::displayText(text), false))
            std::abort();
    }

    const QByteArray &wire = connection.wire;
    if (wire.count('\n') != wire.count("\r\n") || wire.count('\r') != wire.count("\r\n"))
        std::abort();
    // At most one end of data per outbox file, and one more for each transaction that a 452
    // (a server's limit of recipients) made the next one of the same message.
    const qsizetype limitReplies
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size))
              .count("452");
    if (wire.count("\r\n.\r\n") > 3 + limitReplies)
        std::abort();
    if (wire.contains("Bcc:") || wire.contains(" j@example.org"))
        std::abort();
    for (const QByteArray &sent : connection.sends) {
        if (!sent.startsWith("MAIL FROM:<") && !sent.startsWith("RCPT TO:<"))
            continue;
        const qsizetype open = sent.indexOf('<');
        if (!sent.endsWith(">\r\n") || sent.indexOf('>') != sent.size() - 3
            || sent.indexOf(' ', open) >= 0 || sent.count('<') != 1)
            std::abort();
    }
    return 0;
}
