// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "feedback/JobOutcomes.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

class QDBusPendingCallWatcher;
class QThread;

namespace tandemlark {

// Tells a job's outcome as a desktop notification (org.freedesktop.Notifications over the
// session bus), which the desktop shows and a screen reader reads; a Get Mail's offers "Open
// Inbox" where the server shows actions. Without a session bus or a notification service
// nothing happens: no box, no wait.
//
// Nothing here blocks the window's thread: the bus is looked for and connected on a thread of
// its own the first time there is something to tell (connecting waits for the bus's answer),
// and every call after that is asynchronous. Without an address of a session bus, or one in the
// runtime folder, there is none: libdbus would start one of its own (autolaunch), which a mail
// program must not do.
class DesktopNotifications : public QObject, public JobOutcomes {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString path = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString interface = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString openInboxAction = QStringLiteral("open-inbox");

    explicit DesktopNotifications(QObject *parent = nullptr);
    ~DesktopNotifications() override;

    void finished(const JobOutcome &outcome) override;

    // What became of the outcomes told so far, for tests: how many were told, shown by the
    // service, or not (no bus, no service, an error reply).
    int told() const { return m_told; }
    int shown() const { return m_shown; }
    int notShown() const { return m_notShown; }
    // Calls on their way to the service whose replies have not come.
    int callsInFlight() const { return m_callsInFlight; }

signals:
    // An outcome was handed to the service, or could not be.
    void outcomeDelivered(bool shown);

private slots:
    // The service's signals (string-connected: QtDBus needs slots).
    void ActionInvoked(uint id, const QString &actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    enum class Bus { Unknown, Connecting, Connected, Absent };

    void busConnected(bool connected);
    void sendWaiting();
    void notify(const JobOutcome &outcome, const QStringList &capabilities);
    void giveUp(int outcomes);
    QDBusPendingCallWatcher *watch(const QString &method, const QVariantList &arguments);

    Bus m_bus = Bus::Unknown;
    std::unique_ptr<QThread> m_connecting;
    bool m_busReachable = false; // set on the connecting thread, read once it has finished
    QList<JobOutcome> m_waiting; // told before the bus was known
    std::map<uint, QString> m_folders; // a shown notification's id, and the folder it opens
    int m_told = 0;
    int m_shown = 0;
    int m_notShown = 0;
    int m_callsInFlight = 0;
};

} // namespace tandemlark
