// SPDX-License-Identifier: GPL-3.0-or-later
// The probe that measures the longest pause of the event loop.
#include "support/EventLoopProbe.h"

#include <QElapsedTimer>
#include <QTest>

using namespace tandemlark::test;

namespace {

// Keeps the thread busy without turning the event loop, as a blocking handler would.
void blockFor(int milliseconds)
{
    QElapsedTimer busy;
    busy.start();
    while (busy.elapsed() < milliseconds) { }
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
};

void EventLoopProbeTest::firesWhileTheLoopTurns()
{
    EventLoopProbe probe;
    probe.start();
    turnTheLoopFor(200);
    probe.stop();
    // 40 at 5 ms; a loaded machine may miss many, but a dead timer fires none.
    QVERIFY2(probe.firings() >= 5, QByteArray::number(probe.firings()).constData());
    QVERIFY(!probe.isRunning());
}

void EventLoopProbeTest::seesAPauseBetweenFirings()
{
    EventLoopProbe probe;
    probe.start();
    turnTheLoopFor(30);
    blockFor(150);
    turnTheLoopFor(30);
    probe.stop();
    QVERIFY2(probe.longestGapMs() >= 150, QByteArray::number(probe.longestGapMs()).constData());
    QVERIFY2(probe.longestGapMs() < 5000, QByteArray::number(probe.longestGapMs()).constData());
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
    blockFor(120);
    turnTheLoopFor(20);
    probe.stop();
    QVERIFY(probe.longestGapMs() >= 120);
    probe.start();
    turnTheLoopFor(20);
    probe.stop();
    QVERIFY2(probe.longestGapMs() < 120, QByteArray::number(probe.longestGapMs()).constData());
}

QTEST_GUILESS_MAIN(EventLoopProbeTest)
#include "tst_eventloopprobe.moc"
