// SPDX-License-Identifier: GPL-3.0-or-later
// The writeback of a file as it grows: each finished range started and the one before it
// waited for, all on the pacer's worker, never on the thread that writes the file.
#include "files/PosixFile.h"
#include "files/WritebackPacer.h"

#include <QList>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>

using namespace tandemlark;

namespace {

// One recorded call to the pacer's sync function. Flags take part in equality, so starting a range
// and waiting for it count as different entries.
struct Range {
    qint64 from = 0;
    qint64 length = 0;
    unsigned flags = 0;
    bool operator==(const Range &other) const
    {
        return from == other.from && length == other.length && flags == other.flags;
    }
};

constexpr unsigned start = SYNC_FILE_RANGE_WRITE;
// Waits for pages already being written, writes the dirty ones and waits for those too, whereas
// start alone returns without waiting for completion.
constexpr unsigned wait
    = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
constexpr qint64 mib = 1024 * 1024;

// Found by QCOMPARE through the argument's namespace.
char *toString(const Range &range)
{
    // Dividing as double keeps fractions of a MiB visible in a failure message, and an unexpected
    // flag combination is printed as its number.
    return QTest::toString(QStringLiteral("[%1 MiB + %2 MiB, %3]")
                               .arg(double(range.from) / mib)
                               .arg(double(range.length) / mib)
                               .arg(range.flags == start     ? QStringLiteral("start")
                                       : range.flags == wait ? QStringLiteral("wait")
                                                             : QString::number(range.flags)));
}

} // namespace

class WritebackPacerTest : public QObject {
    Q_OBJECT
private slots:
    void growingFile_rangesStartedAndWaitedForOnTheWorker_data();
    void growingFile_rangesStartedAndWaitedForOnTheWorker();
};

void WritebackPacerTest::growingFile_rangesStartedAndWaitedForOnTheWorker_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("writeSize");
    QTest::addColumn<QList<Range>>("ranges");
    const qint64 step = WritebackPacer::step;
    QTest::newRow("smaller than a step: left to the sync") << 5 * mib << mib << QList<Range> {};
    QTest::newRow("a step and a tail")
        << step + 3 * mib << mib << QList<Range> { { 0, step, start }, { step, 3 * mib, start } };
    // With a step of 8 MiB the file has 20 MiB. The second start brings the wait for the first
    // range; the 4 MiB tail is started by finish() and brings no further wait.
    QTest::newRow("two and a half steps")
        << 2 * step + 4 * mib << mib
        << QList<Range> { { 0, step, start }, { step, step, start }, { 0, step, wait },
               { 2 * step, 4 * mib, start } };
    // Writes that do not end on a step: each range runs to where the write that finished it
    // ended.
    QTest::newRow("uneven writes")
        << 3 * step << 3 * mib
        << QList<Range> { { 0, 9 * mib, start }, { 9 * mib, 9 * mib, start }, { 0, 9 * mib, wait },
               { 18 * mib, 6 * mib, start } };
}

void WritebackPacerTest::growingFile_rangesStartedAndWaitedForOnTheWorker()
{
    QFETCH(qint64, size);
    QFETCH(qint64, writeSize);
    QFETCH(QList<Range>, ranges);

    QMutex mutex;
    QList<Range> done;
    // Both flags latch, so one bad call among many still fails the test. A row with no calls
    // leaves them at their passing values.
    bool onTheWriter = false;
    Qt::HANDLE writer = QThread::currentThreadId();
    int ownDescriptor = -1;
    bool otherDescriptor = true;
    // Declared after the state its lambda captures by reference, so it is destroyed before that
    // state. The mutex is needed because the lambda runs on the worker.
    WritebackPacer pacer([&](int fd, qint64 from, qint64 length, unsigned flags) {
        const QMutexLocker lock(&mutex);
        done.push_back({ from, length, flags });
        onTheWriter = onTheWriter || QThread::currentThreadId() == writer;
        otherDescriptor = otherDescriptor && fd != ownDescriptor;
        return 0;
    });

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    PosixFile file(folder.filePath(QStringLiteral("growing")), O_WRONLY | O_CREAT, 0600);
    QVERIFY(file.isOpen());
    // Set before the first appended(), so each recorded call is compared with the real descriptor.
    ownDescriptor = file.descriptor();
    const QByteArray piece(writeSize, 'x');
    // Whole pieces are written, so size must be a multiple of writeSize or the file would
    // overshoot.
    for (qint64 written = 0; written < size; written += writeSize) {
        QCOMPARE(file.writeAll({ piece }), 0);
        pacer.appended(file.descriptor(), writeSize);
    }
    pacer.finish(file.descriptor());
    QCOMPARE(file.close(), 0); // the worker's ranges do not need the writer's descriptor
    // Without this the list could still be short when it is compared.
    WritebackPacer::waitForWorker();

    const QMutexLocker lock(&mutex);
    QCOMPARE(done, ranges);
    QVERIFY(!onTheWriter);
    QVERIFY(otherDescriptor);
}

QTEST_GUILESS_MAIN(WritebackPacerTest)
#include "tst_writebackpacer.moc"
