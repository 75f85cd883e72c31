// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary reply bytes, arbitrarily cut, into the POP3 message decoder. Every cut must give
// what the whole body gives, which is what RFC 1939's line-by-line reading gives; and a
// message stuffed as a server sends it must come back byte for byte.
#include "pop3/MessageDecoder.h"
#include "support/WireReference.h"

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

struct Decoded {
    QByteArray message;
    MessageDecoder::Outcome outcome = MessageDecoder::Outcome::NeedsMore;
    qsizetype consumed = 0;
    qint64 size = 0;
    QByteArray digest;
};

// Cuts text into pieces whose sizes come from seed: 1 to 64 bytes, now and then up to 4 KiB.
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

Decoded decode(const QList<QByteArrayView> &pieces)
{
    Decoded decoded;
    MessageDecoder decoder([&](QByteArrayView data) {
        decoded.message += data;
        return true;
    });
    for (const QByteArrayView piece : pieces) {
        const MessageDecoder::Fed fed = decoder.feed(piece);
        decoded.outcome = fed.outcome;
        decoded.consumed += fed.consumed;
        if (fed.outcome != MessageDecoder::Outcome::NeedsMore)
            break;
        if (fed.consumed != piece.size())
            std::abort();
    }
    decoded.size = decoder.size();
    decoded.digest = decoder.digest();
    return decoded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const quint32 seed = input.ConsumeIntegral<quint32>();
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    const QByteArray body(bytes.data(), qsizetype(bytes.size()));

    const Decoded whole = decode({ body });
    const Decoded pieces = decode(cut(body, seed));
    if (pieces.message != whole.message || pieces.outcome != whole.outcome
        || pieces.consumed != whole.consumed || pieces.digest != whole.digest
        || pieces.size != whole.message.size())
        std::abort();

    const ReferenceDecoded reference = referenceDecode(body);
    const auto outcome = reference.complete ? MessageDecoder::Outcome::Complete
                                            : MessageDecoder::Outcome::NeedsMore;
    if (whole.message != reference.message || whole.outcome != outcome
        || whole.consumed != reference.consumed)
        std::abort();

    // The same bytes as a message that a server sends.
    const QByteArray wire = pop3Stuffed(body);
    const Decoded stuffed = decode(cut(wire, ~seed));
    if (stuffed.outcome != MessageDecoder::Outcome::Complete || stuffed.consumed != wire.size()
        || stuffed.message != pop3Meant(body))
        std::abort();
    return 0;
}
