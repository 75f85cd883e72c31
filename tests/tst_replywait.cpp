// SPDX-License-Identifier: GPL-3.0-or-later
// The wait for a reply on its own: it gives up after its time of silence, counted from the last
// thing that came in or went out, and from when the server took in the last byte sent.
#include "net/ReplyWait.h"

#include <QElapsedTimer>
#include <QTest>

using namespace tandemlark;

class ReplyWaitTest : public QObject {
    Q_OBJECT
private slots:
    void silence_expiresAfterItsTime();
    void activity_postponesTheEnd();
    void stopped_neverExpires();
    void sendQueueShrinking_waitCountsFromTheLastByteTakenIn();
    void shorterWait_replacesALongerOne();
};

namespace {

struct Probe {
    qint64 unacknowledged = 0;
    int expired = 0;
    qint64 expiredAtMs = -1;
    QElapsedTimer clock;
    ReplyWait wait { [this] { return unacknowledged; },
        [this] {
            ++expired;
            expiredAtMs = clock.elapsed();
            this->wait.stop(); // as the connection does: it closes and waits for nothing
        } };
    Probe() { clock.start(); }
};

} // namespace

void ReplyWaitTest::silence_expiresAfterItsTime()
{
    Probe probe;
    probe.wait.start(100);
    QTRY_COMPARE_WITH_TIMEOUT(probe.expired, 1, 2000);
    QVERIFY2(probe.expiredAtMs >= 95, qPrintable(QString::number(probe.expiredAtMs)));
    QVERIFY(!probe.wait.isActive());
}

void ReplyWaitTest::activity_postponesTheEnd()
{
    Probe probe;
    probe.wait.start(100);
    qint64 lastActivity = 0;
    while (probe.clock.elapsed() < 400) {
        QTest::qWait(30);
        probe.wait.restart();
        lastActivity = probe.clock.elapsed();
        QCOMPARE(probe.expired, 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(probe.expired, 1, 2000);
    QVERIFY2(probe.expiredAtMs >= lastActivity + 95,
        qPrintable(QStringLiteral("%1 after %2").arg(probe.expiredAtMs).arg(lastActivity)));
    QCOMPARE(probe.wait.timeoutMs(), 100);
}

void ReplyWaitTest::stopped_neverExpires()
{
    Probe probe;
    probe.wait.start(50);
    probe.wait.restart();
    probe.wait.stop();
    probe.wait.restart(); // something arrives after the wait: it starts nothing
    QTest::qWait(200);
    QCOMPARE(probe.expired, 0);
    QVERIFY(!probe.wait.isActive());
}

void ReplyWaitTest::sendQueueShrinking_waitCountsFromTheLastByteTakenIn()
{
    Probe probe;
    probe.unacknowledged = 100;
    probe.wait.start(100);
    probe.unacknowledged = 1000; // more goes out after the wait began
    qint64 lastTakenIn = 0;
    while (probe.unacknowledged > 0) {
        QTest::qWait(40);
        probe.unacknowledged -= 100; // the server takes some in; nothing comes back
        lastTakenIn = probe.clock.elapsed();
        QCOMPARE(probe.expired, 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(probe.expired, 1, 2000);
    QVERIFY2(probe.expiredAtMs >= lastTakenIn + 80,
        qPrintable(QStringLiteral("%1 after %2").arg(probe.expiredAtMs).arg(lastTakenIn)));
}

void ReplyWaitTest::shorterWait_replacesALongerOne()
{
    Probe probe;
    probe.wait.start(10'000);
    probe.wait.start(100);
    QTRY_COMPARE_WITH_TIMEOUT(probe.expired, 1, 2000);
    QVERIFY(probe.expiredAtMs < 1000);
}

QTEST_GUILESS_MAIN(ReplyWaitTest)
#include "tst_replywait.moc"
