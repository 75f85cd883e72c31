// SPDX-License-Identifier: GPL-3.0-or-later
// Throughput and memory of the streaming message forms on a 50 MB message, fed in 64 KiB
// pieces as a socket or a file read would give them:
//
//   MessageDecoder                 a POP3 reply body to the message, with each digest or none
//   SHA-256 alone                  what the decoder's default digest costs of that
//   DataEncoder                    a file's text to transparent SMTP data
//   HeaderFieldFilter + encoder    the same with the Bcc field left out on the way
//   smtpData (whole text)          the whole-text form, for comparison
//
// The input is made piece by piece from one repeated block, so that the process holds no
// copy of the message; the peak column is the growth of the resident set (VmHWM) over the
// run. Prints one Markdown table.
//
//   tandemlark_streambench [MEGABYTES]     50 by default
#include "outbox/HeaderFieldFilter.h"
#include "pop3/MessageDecoder.h"
#include "smtp/DataEncoder.h"
#include "smtp/Transparency.h"
#include "support/ProcessMemory.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>
#include <optional>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

constexpr qsizetype pieceSize = 64 * 1024;

// 64 KiB of ordinary 72-character CR LF lines, one in 16 beginning with "." (as it stands in
// a file, or stuffed as a POP3 server sends it), one in 64 ended by a bare LF.
QByteArray makeBlock(bool stuffed)
{
    QByteArray block;
    for (int line = 0; block.size() < pieceSize; ++line) {
        QByteArray text(70, char('a' + line % 26));
        if (line % 16 == 0)
            text.prepend(stuffed ? ".." : ".");
        text += line % 64 == 1 ? "\n" : "\r\n";
        block += text;
    }
    block.truncate(pieceSize);
    // Whole lines only, so that blocks join into a well-formed message.
    block.truncate(block.lastIndexOf('\n') + 1);
    return block;
}

struct Run {
    double seconds = 0;
    double peakGrowthMiB = 0;
    qint64 bytesOut = 0;
};

Run measure(const std::function<qint64()> &work)
{
    resetPeakMemory();
    const double before = currentMemoryMiB();
    QElapsedTimer timer;
    timer.start();
    Run run;
    run.bytesOut = work();
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.peakGrowthMiB = peakMemoryMiB() - before;
    return run;
}

void print(const char *name, qint64 bytesIn, const Run &run)
{
    std::printf("| %-28s | %8.1f | %8.3f | %8.1f | %10lld |\n", name,
        double(bytesIn) / 1e6 / run.seconds, run.seconds, run.peakGrowthMiB,
        static_cast<long long>(run.bytesOut));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes
        = QCoreApplication::arguments().value(1, QStringLiteral("50")).toLongLong();
    const QByteArray wireBlock = makeBlock(true);
    const QByteArray textBlock = makeBlock(false);
    const qint64 blocks = megabytes * 1000 * 1000 / wireBlock.size() + 1;

    std::printf("%lld MB in %lld pieces of %lld bytes\n\n", static_cast<long long>(megabytes),
        static_cast<long long>(blocks), static_cast<long long>(wireBlock.size()));
    std::printf(
        "| %-28s | %8s | %8s | %8s | %10s |\n", "form", "MB/s", "seconds", "peak MiB", "bytes out");
    std::printf("|------------------------------|----------|----------|----------|------------|\n");

    QByteArray digest;
    const auto decode = [&](std::optional<QCryptographicHash::Algorithm> algorithm) {
        return measure([&] {
            qint64 out = 0;
            MessageDecoder decoder(
                [&](QByteArrayView data) {
                    out += data.size();
                    return true;
                },
                algorithm);
            for (qint64 i = 0; i < blocks; ++i)
                decoder.feed(wireBlock);
            if (decoder.feed(".\r\n").outcome != MessageDecoder::Outcome::Complete)
                std::abort();
            if (algorithm == QCryptographicHash::Sha256)
                digest = decoder.digest();
            return out;
        });
    };
    print("MessageDecoder, SHA-256", blocks * wireBlock.size(), decode(QCryptographicHash::Sha256));
    print("MessageDecoder, BLAKE2b-256", blocks * wireBlock.size(),
        decode(QCryptographicHash::Blake2b_256));
    print("MessageDecoder, no digest", blocks * wireBlock.size(), decode(std::nullopt));

    const Run hashed = measure([&] {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (qint64 i = 0; i < blocks; ++i)
            hash.addData(wireBlock);
        return qint64(hash.result().size());
    });
    print("SHA-256 alone", blocks * wireBlock.size(), hashed);

    const Run encoded = measure([&] {
        qint64 out = 0;
        DataEncoder encoder;
        QByteArray wire;
        for (qint64 i = 0; i < blocks; ++i) {
            wire.resize(0); // keeps its room: one buffer for the whole message
            encoder.encode(textBlock, wire);
            out += wire.size();
        }
        return out + encoder.finish().size();
    });
    print("DataEncoder", blocks * textBlock.size(), encoded);

    const Run filtered = measure([&] {
        qint64 out = 0;
        HeaderFieldFilter filter("Bcc");
        DataEncoder encoder;
        QByteArray passed;
        QByteArray wire;
        const QByteArray header = "From: a@x\r\nBcc: c@z,\r\n d@z\r\nTo: b@y\r\n\r\n";
        filter.filter(header, passed);
        for (qint64 i = 0; i < blocks; ++i) {
            filter.filter(textBlock, passed);
            wire.resize(0);
            encoder.encode(passed, wire);
            passed.resize(0);
            out += wire.size();
        }
        filter.finish(passed);
        encoder.encode(passed, wire);
        return out + encoder.finish().size();
    });
    print("HeaderFieldFilter + encoder", blocks * textBlock.size(), filtered);

    QByteArray whole;
    whole.reserve(blocks * textBlock.size());
    for (qint64 i = 0; i < blocks; ++i)
        whole += textBlock;
    const Run today = measure([&] { return smtpData(whole).size(); });
    print("smtpData (whole text)", whole.size(), today);
    std::printf("\nSHA-256 of the decoded message: %s\n", digest.toHex().constData());
    return 0;
}
