// SPDX-License-Identifier: GPL-3.0-or-later
#include "DesktopNotifications.h"

#include "feedback/MessageBoxes.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

namespace tandemlark {

namespace {

// Whether a session bus may be there at all. With no address libdbus would fall back to
// starting one of its own (autolaunch, through X11), which a mail program must not do.
bool sessionBusAnnounced()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

QString desktopEntry()
{
    const QString name = QGuiApplication::desktopFileName();
    return name.isEmpty() ? QStringLiteral("org.tandemlark.Tandemlark") : name;
}

} // namespace

DesktopNotifications::DesktopNotifications(QObject *parent)
    : QObject(parent)
{
}

DesktopNotifications::~DesktopNotifications()
{
    // The connecting thread refers to this object; it ends once the bus has answered.
    if (m_connecting)
        m_connecting->wait();
}

void DesktopNotifications::finished(const JobOutcome &outcome)
{
    ++m_told;
    switch (m_bus) {
    case Bus::Absent:
        giveUp(1);
        return;
    case Bus::Connected:
        m_waiting.push_back(outcome);
        sendWaiting();
        return;
    case Bus::Connecting:
        m_waiting.push_back(outcome);
        return;
    case Bus::Unknown:
        break;
    }
    m_waiting.push_back(outcome);
    m_bus = Bus::Connecting;
    // Looking for the bus looks at a file, connecting waits for the bus's reply to Hello, and
    // subscribing to the service's signals for the reply to AddMatch: all on a thread of their
    // own.
    m_connecting.reset(QThread::create([this] {
        if (!sessionBusAnnounced())
            return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        m_busReachable = bus.isConnected();
        if (!m_busReachable)
            return;
        bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
            SLOT(ActionInvoked(uint, QString)));
        bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
            SLOT(NotificationClosed(uint, uint)));
    }));
    connect(m_connecting.get(), &QThread::finished, this, [this] { busConnected(m_busReachable); });
    m_connecting->start();
}

void DesktopNotifications::busConnected(bool connected)
{
    m_bus = connected ? Bus::Connected : Bus::Absent;
    if (!connected) {
        giveUp(int(m_waiting.size()));
        m_waiting.clear();
        return;
    }
    sendWaiting();
}

// The service's capabilities are asked for each time: the desktop may have changed its
// notification service since the last job.
void DesktopNotifications::sendWaiting()
{
    if (m_waiting.isEmpty())
        return;
    const QList<JobOutcome> outcomes = std::exchange(m_waiting, {});
    QDBusPendingCallWatcher *const watcher = watch(QStringLiteral("GetCapabilities"), {});
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, outcomes](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            --m_callsInFlight;
            const QDBusPendingReply<QStringList> reply = *call;
            if (reply.isError()) {
                giveUp(int(outcomes.size())); // no service, or one that does not answer
                return;
            }
            for (const JobOutcome &outcome : outcomes)
                notify(outcome, reply.value());
        });
}

void DesktopNotifications::notify(const JobOutcome &outcome, const QStringList &capabilities)
{
    // The body may be read as markup (a file named "<a&b>.eml"); the summary never is.
    const QString body = capabilities.contains(QStringLiteral("body-markup"))
        ? outcome.text.toHtmlEscaped()
        : outcome.text;
    const bool opensFolder = outcome.job == Job::GetMail && !outcome.folder.isEmpty()
        && capabilities.contains(QStringLiteral("actions"));
    const QStringList actions = opensFolder
        ? QStringList { openInboxAction, QStringLiteral("Open Inbox") }
        : QStringList();
    const QVariantMap hints {
        { QStringLiteral("desktop-entry"), desktopEntry() },
        { QStringLiteral("category"),
            outcome.job == Job::GetMail ? QStringLiteral("email.arrived")
                                        : QStringLiteral("transfer.complete") },
    };
    QDBusPendingCallWatcher *const watcher = watch(QStringLiteral("Notify"),
        { applicationTitle, uint(0), desktopEntry(), jobName(outcome.job), body, actions, hints,
            -1 });
    const QString folder = opensFolder ? outcome.folder : QString();
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, folder](QDBusPendingCallWatcher *call) {
            call->deleteLater();
            --m_callsInFlight;
            const QDBusPendingReply<uint> reply = *call;
            if (reply.isError()) {
                giveUp(1);
                return;
            }
            if (!folder.isEmpty())
                m_folders[reply.value()] = folder;
            ++m_shown;
            emit outcomeDelivered(true);
        });
}

QDBusPendingCallWatcher *DesktopNotifications::watch(
    const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    ++m_callsInFlight;
    return new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
}

void DesktopNotifications::giveUp(int outcomes)
{
    for (int i = 0; i < outcomes; ++i) {
        ++m_notShown;
        emit outcomeDelivered(false);
    }
}

void DesktopNotifications::ActionInvoked(uint id, const QString &actionKey)
{
    const auto found = m_folders.find(id);
    if (found == m_folders.end() || actionKey != openInboxAction)
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(found->second));
}

void DesktopNotifications::NotificationClosed(uint id, uint)
{
    m_folders.erase(id);
}

} // namespace tandemlark
