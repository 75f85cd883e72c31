// SPDX-License-Identifier: GPL-3.0-or-later
// Desktop notifications where there is no session bus: the outcome is dropped without a
// word, no bus is started in its stead, and the caller never waits.
#include "window/DesktopNotifications.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;

class NoBusTest : public QObject {
    Q_OBJECT
private slots:
    void noBusAddress_dropsTheOutcome();
    void addressWithoutABus_dropsTheOutcomeLater();

private:
    QTemporaryDir m_runtime;
};

// No address and no bus in the runtime folder: libdbus would autolaunch a bus of its own
// (through X11), so the bus is not asked for at all.
void NoBusTest::noBusAddress_dropsTheOutcome()
{
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    DesktopNotifications notifications;
    QSignalSpy delivered(&notifications, &DesktopNotifications::outcomeDelivered);
    notifications.finished({ Job::GetMail, QStringLiteral("1 message stored in /x"), "/x" });
    QCOMPARE(notifications.told(), 1);
    QCOMPARE(notifications.notShown(), 0); // looked for on a thread of its own
    QVERIFY(delivered.wait(30000));
    QCOMPARE(delivered[0][0].toBool(), false);
    QCOMPARE(notifications.notShown(), 1);
    QCOMPARE(notifications.callsInFlight(), 0);
    // Once the bus is known to be missing, the next outcome is dropped at once.
    notifications.finished({ Job::SendMail, QStringLiteral("1 message delivered"), "/y" });
    QCOMPARE(notifications.notShown(), 2);
    QCOMPARE(delivered.size(), 2);
}

// An address where no bus listens: connecting fails on the connecting thread, and the
// outcome is dropped once it has; finished() has long returned by then.
void NoBusTest::addressWithoutABus_dropsTheOutcomeLater()
{
    qputenv("DBUS_SESSION_BUS_ADDRESS",
        ("unix:path=" + m_runtime.filePath(QStringLiteral("no-bus-here"))).toUtf8());
    DesktopNotifications notifications;
    QSignalSpy delivered(&notifications, &DesktopNotifications::outcomeDelivered);
    notifications.finished({ Job::GetMail, QStringLiteral("1 message stored in /x"), "/x" });
    QCOMPARE(notifications.told(), 1);
    QCOMPARE(notifications.notShown(), 0); // not yet: the answer comes in a later turn
    QVERIFY(delivered.wait(30000));
    QCOMPARE(delivered[0][0].toBool(), false);
    QCOMPARE(notifications.notShown(), 1);
    QCOMPARE(notifications.shown(), 0);
    // Once the bus is known to be missing, the next outcome is dropped at once.
    notifications.finished({ Job::SendMail, QStringLiteral("1 message delivered"), "/y" });
    QCOMPARE(notifications.notShown(), 2);
}

QTEST_MAIN(NoBusTest)
#include "tst_notifications_nobus.moc"
