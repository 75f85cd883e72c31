// SPDX-License-Identifier: GPL-3.0-or-later
// Send Mail of an outbox file of gigabytes over a real loopback socket: memory must not grow
// with the message, and the event loop must keep turning while it goes out; also over TLS, to
// a server that reads slowly, where the bytes queue up inside the program and the system.
#include "support/EventLoopProbe.h"
#include "support/ProcessMemory.h"
#include "support/Recorders.h"
#include "support/ScriptedServers.h"
#include "support/SlowSmtpServer.h"
#include "support/SmtpSendHarness.h"
#include "support/TestPki.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

const QByteArray header
    = "From: a@example.com\r\nTo: b@example.org\r\nSubject: big\r\n\r\n.first\r\n";
const QByteArray trailer = "\r\n.last line\r\n";

// A file of the given size that takes almost no disk: the header, a hole of zeros, the trailer.
bool makeSparseFile(const QString &path, qint64 size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::pwrite(fd, header.constData(), size_t(header.size()), 0) == header.size()
        && ::pwrite(fd, trailer.constData(), size_t(trailer.size()), size - trailer.size())
            == trailer.size();
    return ::close(fd) == 0 && written;
}

// A size or rate in MiB from the environment, for a run by hand with other figures.
qint64 mibFromEnvironment(const char *variable, qint64 fallback)
{
    bool ok = false;
    const qint64 mib = qEnvironmentVariable(variable).toLongLong(&ok);
    return ok && mib > 0 ? mib * 1024 * 1024 : fallback;
}

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default) before reusing it,
// so the pieces that went out grow the process as far; a message held whole would take the
// whole file.
#if defined(__SANITIZE_ADDRESS__)
constexpr double peakGrowthBoundMiB = 320;
#else
constexpr double peakGrowthBoundMiB = 16;
#endif

// ctest gives the sanitizer build a quarantine of 16 MiB for this test, so that a message held
// whole (64 MiB) still shows beside it; run by hand, with the default one, the loose bound.
double slowServerGrowthBoundMiB()
{
#if defined(__SANITIZE_ADDRESS__)
    return qEnvironmentVariable("ASAN_OPTIONS").contains(QLatin1String("quarantine_size_mb=16"))
        ? 48
        : peakGrowthBoundMiB;
#else
    return peakGrowthBoundMiB;
#endif
}

// A file of ordinary CR LF lines of every length up to 998, one in seven beginning with "."
// (stuffed on the wire), written block by block: real data, read from disk and encoded byte by
// byte, unlike the hole of a sparse file. Returns the SHA-256 of what the server must keep of
// it (the text and the CR LF before the end of data), empty on failure.
QByteArray makeTextFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QCryptographicHash kept(QCryptographicHash::Sha256);
    QByteArray block = "From: a@example.com\r\nTo: b@example.org\r\nSubject: lines\r\n\r\n";
    qint64 written = 0;
    for (int line = 0; written < size; ++line) {
        QByteArray text = QByteArray(line * 37 % 997, char('a' + line % 26));
        if (line % 7 == 0)
            text.prepend('.');
        block += text + "\r\n";
        if (block.size() >= 1024 * 1024 || written + block.size() >= size) {
            block.truncate(qMin<qint64>(block.size(), size - written));
            if (block.endsWith('\r')) // the file ends with a whole line break
                block.chop(1);
            if (file.write(block) != block.size())
                return {};
            kept.addData(block);
            written += block.size();
            block.clear();
        }
    }
    if (!file.flush())
        return {};
    kept.addData(QByteArrayView("\r\n"));
    return kept.result().toHex();
}

// The bytes per second the slow server reads. Slow enough that the program holds much more
// than it may while the server catches up, fast enough that the table runs in well under a
// minute.
constexpr qint64 slowReadRate = 12 * 1024 * 1024;
constexpr qint64 slowSendSize = 64 * 1024 * 1024;
// Short waits, so that one that runs out while the server is still reading fails the test.
constexpr int shortReplyWaitMs = 2000;

} // namespace

class LargeSendTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sparseFile_sentWithBoundedMemoryAndNoFreeze();
    void slowServer_sentWithFlowControl_data();
    void slowServer_sentWithFlowControl();

private:
    TestPki m_pki;
};

void LargeSendTest::initTestCase()
{
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
}

void LargeSendTest::sparseFile_sentWithBoundedMemoryAndNoFreeze()
{
    const qint64 size = mibFromEnvironment("TANDEMLARK_LARGE_SEND_MIB", 3LL * 1024 * 1024 * 1024);
    QTemporaryDir outbox;
    QVERIFY(outbox.isValid());
    QVERIFY(makeSparseFile(outbox.filePath(QStringLiteral("big.eml")), size));

    ScriptedSmtpServer server;
    server.keepRaw = false;
    server.countDataOnly = true;
    SmtpSendHarness send(outbox.path(), server.port());
    QVERIFY(send.listed);
    SmtpSession &session = send.session;
    const RecordingBoxes &boxes = send.boxes;
    const StatusBox &text3 = send.text3;

    EventLoopProbe probe;
    resetPeakMemory();
    const double before = peakMemoryMiB();
    QElapsedTimer wall;
    wall.start();
    probe.start();
    session.SendMail(QStringLiteral("127.0.0.1"));
    QTRY_VERIFY_WITH_TIMEOUT(!session.isActive(), 10 * 60 * 1000);
    probe.stop();
    const double growth = peakMemoryMiB() - before;
    qInfo("%lld MiB sent in %.1f s: peak memory +%.1f MiB, longest pause %.1f ms, most work "
          "between two turns %.1f ms, %d firings",
        size / (1024 * 1024), wall.elapsed() / 1000.0, growth, probe.longestGapMs(),
        probe.longestBusyMs(), probe.firings());

    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(server.countedBytes.size(), 1);
    QCOMPARE(server.envelopes, QByteArrayList({ "<a@example.com> -> <b@example.org>" }));
    // Header and body stuffed, the hole as it is, the end of data once, at the very end.
    const QByteArray stuffedHeader
        = "From: a@example.com\r\nTo: b@example.org\r\nSubject: big\r\n\r\n..first\r\n";
    const QByteArray stuffedTrailer = "\r\n..last line\r\n\r\n.\r\n";
    const QByteArray stuffedEnd = QByteArray(64 - stuffedTrailer.size(), '\0') + stuffedTrailer;
    QCOMPARE(server.countedBytes[0], size + 2 + 5); // two stuffed dots, the end of data
    QVERIFY(server.countedHeads[0].startsWith(stuffedHeader));
    QCOMPARE(server.countedHeads[0].size(), 4096);
    QCOMPARE(server.countedHeads[0].mid(stuffedHeader.size()),
        QByteArray(4096 - stuffedHeader.size(), '\0'));
    QCOMPARE(server.countedTails[0], stuffedEnd);
    // The log holds the whole data as sent, between the 354 and the reply to it.
    const QString logPath = outbox.filePath(QStringLiteral("smtp.log"));
    QFile logFile(logPath);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QByteArray logStart = logFile.read(4096);
    const qsizetype dataStart = logStart.indexOf("354 go ahead\r\n\r\n") + 16;
    QVERIFY(dataStart >= 16);
    QCOMPARE(logStart.mid(dataStart, stuffedHeader.size()), stuffedHeader);
    const QByteArray afterData = "\r\n250 OK\r\n\r\nQUIT\r\n\r\n221 bye\r\n\r\n";
    const QByteArray closing = stuffedEnd + afterData;
    QCOMPARE(logFile.size(), dataStart + size + 2 + 5 + afterData.size());
    QVERIFY(logFile.seek(logFile.size() - closing.size()));
    QCOMPARE(logFile.readAll(), closing);
    QCOMPARE(text3.text(), QByteArray("221 bye\r\n"));

    QVERIFY2(growth <= peakGrowthBoundMiB, QByteArray::number(growth).constData());
    QVERIFY2(probe.longestBusyMs() <= EventLoopProbe::busyBoundMs,
        QByteArray::number(probe.longestBusyMs()).constData());
}

void LargeSendTest::slowServer_sentWithFlowControl_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("smtp") << QStringLiteral("smtp");
    QTest::newRow("smtps") << QStringLiteral("smtps");
    QTest::newRow("submission") << QStringLiteral("submission");
}

// A server that takes its data slower than the program can read and encrypt it: the program
// holds no more than its send queue, the window keeps turning, the waits count from when the
// last byte reached the server's side, and the server receives every byte once.
void LargeSendTest::slowServer_sentWithFlowControl()
{
    QFETCH(QString, scheme);
    const qint64 size = mibFromEnvironment("TANDEMLARK_SLOW_SEND_MIB", slowSendSize);
    QTemporaryDir outbox;
    QVERIFY(outbox.isValid());
    const QByteArray wanted = makeTextFile(outbox.filePath(QStringLiteral("big.eml")), size);
    QVERIFY(!wanted.isEmpty());

    SlowSmtpServer server;
    const SlowSmtpServer::Mode mode = scheme == QLatin1String("smtps") ? SlowSmtpServer::Mode::Smtps
        : scheme == QLatin1String("submission") ? SlowSmtpServer::Mode::Submission
                                                : SlowSmtpServer::Mode::Plain;
    const QString started
        = server.start(mode, mibFromEnvironment("TANDEMLARK_SLOW_READ_MIB_PER_S", slowReadRate),
            QStringLiteral("127.0.0.1"), m_pki.server(TestPki::Server::Good));
    QVERIFY2(started.isEmpty(), qPrintable(started));

    SmtpSendHarness send(outbox.path());
    QVERIFY(send.listed);
    send.connection.setExtraCaCertificates({ m_pki.ca().certificate });
    SmtpSession &session = send.session;
    const RecordingBoxes &boxes = send.boxes;
    const StatusBox &text3 = send.text3;
    session.setReplyTimeouts(shortReplyWaitMs, shortReplyWaitMs);

    EventLoopProbe probe;
    QCoreApplication::processEvents();
    resetPeakMemory();
    const double before = peakMemoryMiB();
    QElapsedTimer wall;
    wall.start();
    probe.start();
    session.SendMail(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(server.port()),
        { QStringLiteral("sender"), QStringLiteral("secret") });
    QTRY_VERIFY_WITH_TIMEOUT(!session.isActive(), 5 * 60 * 1000);
    probe.stop();
    const double growth = peakMemoryMiB() - before;
    qInfo("%s: %lld MiB sent in %.1f s: peak memory +%.1f MiB, longest pause %.1f ms, most "
          "work between two turns %.1f ms",
        qPrintable(scheme), size / (1024 * 1024), wall.elapsed() / 1000.0, growth,
        probe.longestGapMs(), probe.longestBusyMs());

    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.boxes.value(0).text));
    QCOMPARE(text3.text(), QByteArray("221 bye\r\n"));
    // The server's own account: one DATA, one message, its bytes those of the file.
    QCOMPARE(server.reportsOfOneClient(10'000),
        QByteArrayList(
            { "MESSAGE " + QByteArray::number(size + 2) + ' ' + wanted, "DATA-COMMANDS 1" }));

    QVERIFY2(growth <= slowServerGrowthBoundMiB(), QByteArray::number(growth).constData());
    QVERIFY2(probe.longestBusyMs() <= EventLoopProbe::busyBoundMs,
        QByteArray::number(probe.longestBusyMs()).constData());
}

QTEST_MAIN(LargeSendTest)
#include "tst_largesend.moc"
