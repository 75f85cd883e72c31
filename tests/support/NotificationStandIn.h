// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

namespace tandemlark::test {

// A session bus of the test's own: a dbus-daemon with a configuration that activates no
// service, so that no notification daemon of the machine is ever started through it.
class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    // Empty on success, else what went wrong. Before any connection of the process is made
    // to the session bus, start() points DBUS_SESSION_BUS_ADDRESS at this one.
    QString start();
    QString address() const { return m_address; }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
};

// Stands in for the desktop's notification service (org.freedesktop.Notifications, version
// 1.2 of its interface) on a connection of its own, and records each Notify it is sent.
class NotificationStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notification {
        uint id;
        QString appName;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout;
    };

    explicit NotificationStandIn(const QString &busAddress);
    ~NotificationStandIn() override;

    // Owns the service's name on the bus (true when it could), or gives it up.
    bool registerService();
    void unregisterService();

    // What GetCapabilities answers.
    QStringList capabilities { QStringLiteral("body"), QStringLiteral("actions") };
    // A service that takes the calls and never answers them.
    bool silent = false;
    QList<Notification> notifications;
    int capabilityQueries = 0;
    int unansweredCalls = 0;

    // The user chose an action of a notification shown.
    void invokeAction(uint id, const QString &actionKey);

public slots:
    QStringList GetCapabilities(const QDBusMessage &message);
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon,
        const QString &summary, const QString &body, const QStringList &actions,
        const QVariantMap &hints, int expireTimeout, const QDBusMessage &message);
    void CloseNotification(uint id);
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);

private:
    QDBusConnection m_bus;
    uint m_nextId = 1;
};

} // namespace tandemlark::test
