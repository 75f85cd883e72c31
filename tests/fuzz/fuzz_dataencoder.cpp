// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary file bytes, arbitrarily cut, through the Bcc filter and the transparency of SMTP
// data. Every cut must give the bytes of the whole-text forms, and no bare CR or LF and no
// end of data but the last may reach the wire.
#include "outbox/HeaderFieldFilter.h"
#include "smtp/DataEncoder.h"
#include "smtp/Transparency.h"
#include "support/WireReference.h"

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

QList<QByteArrayView> cut(QByteArrayView text, quint32 seed)
{
    QList<QByteArrayView> pieces;
    qsizetype at = 0;
    while (at < text.size()) {
        seed = seed * 1664525u + 1013904223u;
        const qsizetype limit = (seed >> 28) == 0 ? 4096 : 64;
        const qsizetype size = qMin<qsizetype>(1 + (seed >> 8) % limit, text.size() - at);
        pieces.push_back(text.sliced(at, size));
        at += size;
    }
    return pieces;
}

bool hasOnlyPairedLineBreaks(const QByteArray &wire)
{
    const qsizetype pairs = wire.count("\r\n");
    return wire.count('\r') == pairs && wire.count('\n') == pairs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const quint32 seed = input.ConsumeIntegral<quint32>();
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    const QByteArray text(bytes.data(), qsizetype(bytes.size()));

    DataEncoder encoder;
    QByteArray wire;
    for (const QByteArrayView piece : cut(text, seed))
        encoder.encode(piece, wire);
    wire += encoder.finish();
    if (wire != smtpData(text) || !hasOnlyPairedLineBreaks(wire))
        std::abort();
    // The only line that holds a single "." is the end of data.
    const QByteArray endOfData = "\r\n.\r\n";
    if (wire.indexOf(endOfData) != wire.size() - endOfData.size() || wire.startsWith(".\r\n"))
        std::abort();

    const QByteArray kept = referenceLeaveOutField(text, "Bcc");
    HeaderFieldFilter filter("Bcc");
    QByteArray passed;
    QByteArray filteredWire;
    for (const QByteArrayView piece : cut(text, ~seed)) {
        const qsizetype before = passed.size();
        filter.filter(piece, passed);
        encoder.encode(QByteArrayView(passed).sliced(before), filteredWire);
    }
    const qsizetype before = passed.size();
    filter.finish(passed);
    encoder.encode(QByteArrayView(passed).sliced(before), filteredWire);
    filteredWire += encoder.finish();
    if (passed != kept || filteredWire != smtpData(kept))
        std::abort();
    return 0;
}
