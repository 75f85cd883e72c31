// SPDX-License-Identifier: GPL-3.0-or-later
// The probe that measures the longest pause of the event loop.
#include "support/EventLoopProbe.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

using namespace tandemlark::test;

namespace {

// Keeps the thread busy without turning the event loop, as a blocking handler would.
void blockFor(int milliseconds)
{
    QElapsedTimer busy;
    busy.start();
    while (busy.elapsed() < milliseconds) { }
}

// Spends the given CPU time of this thread without turning the event loop, however often
// the machine takes the CPU away meanwhile.
void workFor(int milliseconds)
{
    const qint64 until = EventLoopProbe::threadCpuNs() + qint64(milliseconds) * 1'000'000;
    while (EventLoopProbe::threadCpuNs() < until) { }
}

void turnTheLoopFor(int milliseconds)
{
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

class EventLoopProbeTest : public QObject {
    Q_OBJECT
private slots:
    void firesWhileTheLoopTurns();
    void seesAPauseBetweenFirings();
    void seesAPauseThatHasNotEnded();
    void startsAfresh();
    void countsTheWorkBetweenFirings();
    void countsUnfinishedWork();
    void waitingIsNoWork();
};

void EventLoopProbeTest::firesWhileTheLoopTurns()
{
    EventLoopProbe probe;
    probe.start();
    // 40 in 200 ms at 5 ms; a loaded machine may take longer, but a dead timer fires none.
    QTRY_VERIFY_WITH_TIMEOUT(probe.firings() >= 5, 30000);
    probe.stop();
    QVERIFY(!probe.isRunning());
}

void EventLoopProbeTest::seesAPauseBetweenFirings()
{
    EventLoopProbe probe;
    probe.start();
    turnTheLoopFor(30);
    const int beforePause = probe.firings();
    blockFor(150);
    QCOMPARE(probe.firings(), beforePause); // nothing fires while the loop is held
    turnTheLoopFor(30);
    probe.stop();
    // A thread held for 150 ms leaves a gap of at least that, however busy the machine; the
    // probe goes on firing once the loop turns again.
    QVERIFY2(probe.longestGapMs() >= 150, QByteArray::number(probe.longestGapMs()).constData());
    QVERIFY(probe.firings() > beforePause);
}

// A pause at the very end, with no firing after it, still counts.
void EventLoopProbeTest::seesAPauseThatHasNotEnded()
{
    EventLoopProbe probe;
    probe.start();
    turnTheLoopFor(30);
    blockFor(120);
    QVERIFY2(probe.longestGapMs() >= 120, QByteArray::number(probe.longestGapMs()).constData());
    probe.stop();
    const double atStop = probe.longestGapMs();
    QVERIFY(atStop >= 120);
    blockFor(50);
    QCOMPARE(probe.longestGapMs(), atStop); // stopped: time no longer counts
}

void EventLoopProbeTest::startsAfresh()
{
    EventLoopProbe probe;
    probe.start();
    workFor(120); // at least as long on the wall clock
    turnTheLoopFor(20);
    probe.stop();
    QVERIFY(probe.longestGapMs() >= 120);
    QVERIFY(probe.longestBusyMs() >= 100);
    probe.start();
    turnTheLoopFor(20);
    probe.stop();
    // 20 ms of turning cannot hold 100 ms of this thread's CPU time, however busy the machine.
    QVERIFY2(probe.longestBusyMs() < 100, QByteArray::number(probe.longestBusyMs()).constData());
}

void EventLoopProbeTest::countsTheWorkBetweenFirings()
{
    EventLoopProbe probe;
    probe.start();
    turnTheLoopFor(30);
    workFor(150);
    turnTheLoopFor(30);
    probe.stop();
    QVERIFY2(probe.longestBusyMs() >= 150, QByteArray::number(probe.longestBusyMs()).constData());
    QVERIFY2(probe.longestGapMs() >= 150, QByteArray::number(probe.longestGapMs()).constData());
}

void EventLoopProbeTest::countsUnfinishedWork()
{
    EventLoopProbe probe;
    probe.start();
    turnTheLoopFor(30);
    workFor(120);
    QVERIFY2(probe.longestBusyMs() >= 120, QByteArray::number(probe.longestBusyMs()).constData());
    probe.stop();
    const double atStop = probe.longestBusyMs();
    workFor(50);
    QCOMPARE(probe.longestBusyMs(), atStop); // stopped: work no longer counts
}

// A thread that sleeps (on a lock, a disk, a pipe) holds the loop up without working: the
// pause shows it, the work does not. Tests of such waits count the calls instead.
void EventLoopProbeTest::waitingIsNoWork()
{
    EventLoopProbe probe;
    probe.start();
    turnTheLoopFor(20);
    QThread::msleep(150);
    turnTheLoopFor(20);
    probe.stop();
    QVERIFY2(probe.longestGapMs() >= 150, QByteArray::number(probe.longestGapMs()).constData());
    QVERIFY2(probe.longestBusyMs() < 100, QByteArray::number(probe.longestBusyMs()).constData());
}

QTEST_GUILESS_MAIN(EventLoopProbeTest)
#include "tst_eventloopprobe.moc"
