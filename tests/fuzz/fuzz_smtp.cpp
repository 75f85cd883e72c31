// Arbitrary server bytes, arbitrarily split, into an SMTP session that sends a small outbox.
// Whatever the server sends, no bare CR or LF may reach the wire and every message's data
// must end where the session ends it.
#include "smtp/OutboxReader.h"
#include "smtp/SmtpSession.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "window/OutboxListing.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    OutboxReader reader(outbox());
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    SmtpSession session(connection, status, boxes, reader);
    session.SendMail(QStringLiteral("fuzz.test"));
    while (input.remaining_bytes() > 0) {
        const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::string bytes = input.ConsumeBytesAsString(piece);
        connection.serverSends(QByteArray(bytes.data(), qsizetype(bytes.size())));
    }

    const QByteArray &wire = connection.wire;
    if (wire.count('\n') != wire.count("\r\n") || wire.count('\r') != wire.count("\r\n"))
        std::abort();
    if (wire.count("\r\n.\r\n") > 2) // at most one end of data per outbox file
        std::abort();
    return 0;
}
