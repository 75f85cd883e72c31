// SPDX-License-Identifier: GPL-3.0-or-later
// A finished job says what it did as a desktop notification: the real window against the real
// Dovecot and SMTP server, with a stand-in notification service on a session bus of the
// test's own that records each Notify. A failure keeps its box and notifies nothing; without a
// service nothing happens, and a service that never answers does not hold the window up.
#include "feedback/JobOutcomes.h"
#include "support/Dovecot.h"
#include "support/NotificationStandIn.h"
#include "support/SmtpSink.h"
#include "support/TestWindow.h"
#include "window/DesktopNotifications.h"
#include "window/Form1.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

QByteArray message(int number)
{
    return "From: ann@example.com\nTo: bob@example.org\nSubject: note " + QByteArray::number(number)
        + "\n\nHello " + QByteArray::number(number) + "\n";
}

QByteArray outboxFile(const QByteArray &to)
{
    return "From: ann@example.com\r\nTo: " + to + "\r\nSubject: hi\r\n\r\nHello\r\n";
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when probe goes
}

// Records what the desktop is asked to open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.push_back(url); }
};

enum class Run { GetMail, SendMail };

} // namespace

Q_DECLARE_METATYPE(Run)

class NotificationsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void finishedJob_notifiesWhatItDid_data();
    void finishedJob_notifiesWhatItDid();
    void failure_keepsItsBoxAndNotifiesNothing_data();
    void failure_keepsItsBoxAndNotifiesNothing();
    void noMail_keepsItsBoxAndNotifiesNothing();
    void getMailAgain_countsOnlyTheFilesStored();
    void openInbox_opensTheInboxFolder();
    void serverWithoutActions_getsNone();
    void noService_nothingHappens();
    void inboxInTheHomeFolder_isShownWithTilde();
    void folderAsShown_writesHomeAsTilde_data();
    void folderAsShown_writesHomeAsTilde();
    void silentService_theWindowGoesOn();

private:
    std::unique_ptr<TestWindow> window();
    DesktopNotifications &notifier(TestWindow &window);
    void put(const QString &name, const QByteArray &bytes);
    // Waits until the service has answered (or failed) as many outcomes as were told.
    bool settled(TestWindow &window);

    PrivateSessionBus m_bus;
    std::unique_ptr<NotificationStandIn> m_service;
    Dovecot m_dovecot;
    SmtpSink m_sink;
    std::unique_ptr<QTemporaryDir> m_outbox;
};

void NotificationsTest::initTestCase()
{
    // Before anything of the process connects to a session bus.
    const QString bus = m_bus.start();
    QVERIFY2(bus.isEmpty(), qPrintable(bus));
    m_service = std::make_unique<NotificationStandIn>(m_bus.address());
    const QString dovecot = m_dovecot.start();
    QVERIFY2(dovecot.isEmpty(), qPrintable(dovecot));
    const QString sink = m_sink.start();
    QVERIFY2(sink.isEmpty(), qPrintable(sink));
}

void NotificationsTest::init()
{
    m_dovecot.clearMailbox();
    m_sink.clear();
    m_outbox = std::make_unique<QTemporaryDir>();
    m_service->notifications.clear();
    m_service->capabilities = { QStringLiteral("body"), QStringLiteral("actions") };
    m_service->silent = false;
    QVERIFY(m_service->registerService());
}

void NotificationsTest::cleanup()
{
    m_service->unregisterService();
}

std::unique_ptr<TestWindow> NotificationsTest::window()
{
    auto window = std::make_unique<TestWindow>(m_dovecot.port(), m_sink.port());
    window->logIn(Dovecot::user, Dovecot::password);
    [&] { QVERIFY(window->chooseOutbox(m_outbox->path())); }();
    return window;
}

DesktopNotifications &NotificationsTest::notifier(TestWindow &window)
{
    return dynamic_cast<DesktopNotifications &>(window.form->jobOutcomes());
}

void NotificationsTest::put(const QString &name, const QByteArray &bytes)
{
    QFile file(m_outbox->filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

bool NotificationsTest::settled(TestWindow &window)
{
    const DesktopNotifications &told = notifier(window);
    return QTest::qWaitFor(
        [&] { return told.shown() + told.notShown() == told.told() && told.callsInFlight() == 0; },
        30000);
}

void NotificationsTest::finishedJob_notifiesWhatItDid_data()
{
    QTest::addColumn<Run>("run");
    QTest::addColumn<int>("messages"); // in the mailbox
    QTest::addColumn<QStringList>("files"); // in the outbox, each a message to send
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("body"); // %1: the folder, as shown
    const QStringList plain { QStringLiteral("body"), QStringLiteral("actions") };
    QTest::newRow("Get Mail, three messages")
        << Run::GetMail << 3 << QStringList() << plain << QStringLiteral("3 messages stored in %1");
    QTest::newRow("Get Mail, one message")
        << Run::GetMail << 1 << QStringList() << plain << QStringLiteral("1 message stored in %1");
    QTest::newRow("Send Mail, two files")
        << Run::SendMail << 0 << QStringList { "a.eml", "b.eml" } << plain
        << QStringLiteral("2 messages delivered (a.eml, b.eml); the files stay in the outbox");
    QTest::newRow("Send Mail, one file")
        << Run::SendMail << 0 << QStringList { "only.txt" } << plain
        << QStringLiteral("1 message delivered (only.txt); the file stays in the outbox");
    QTest::newRow("Send Mail, seven files")
        << Run::SendMail << 0
        << QStringList { "1.eml", "2.eml", "3.eml", "4.eml", "5.eml", "6.eml", "7.eml" } << plain
        << QStringLiteral("7 messages delivered (1.eml, 2.eml, 3.eml, 4.eml, 5.eml, 2 more); the "
                          "files stay in the outbox");
    QTest::newRow("Send Mail, nothing to send")
        << Run::SendMail << 0 << QStringList() << plain
        << QStringLiteral("nothing to send in %1 (no .eml or .txt file with From and To lines)");
    // A service that reads the body as markup gets a file name as text, not as markup.
    QTest::newRow("Send Mail, a name of markup characters")
        << Run::SendMail << 0 << QStringList { "<b>&amp.eml" }
        << QStringList { QStringLiteral("body"), QStringLiteral("body-markup") }
        << QStringLiteral("1 message delivered (&lt;b&gt;&amp;amp.eml); the file stays in the "
                          "outbox");
}

void NotificationsTest::finishedJob_notifiesWhatItDid()
{
    QFETCH(Run, run);
    QFETCH(int, messages);
    QFETCH(QStringList, files);
    QFETCH(QStringList, capabilities);
    QFETCH(QString, body);

    QList<QByteArray> mailbox;
    for (int number = 1; number <= messages; ++number)
        mailbox.push_back(message(number));
    if (!mailbox.isEmpty())
        QVERIFY(m_dovecot.deliver(mailbox));
    for (const QString &name : files)
        put(name, outboxFile("bob@example.org"));
    // A file that is no mail at all is passed over without a word.
    put(QStringLiteral("notes.md"), "Just notes.\r\n");
    m_service->capabilities = capabilities;

    const auto window = this->window();
    if (run == Run::GetMail)
        QVERIFY(window->getMailCleanly());
    else
        QVERIFY(window->sendMailCleanly());
    QVERIFY(settled(*window));

    // The count is what really happened: the files stored, the messages the server took.
    if (run == Run::GetMail) {
        QCOMPARE(window->storedNames().size(), messages);
        QCOMPARE(m_dovecot.messageCount(), 0);
    } else {
        QCOMPARE(m_sink.receivedCount(), files.size());
    }
    const QString folder
        = run == Run::GetMail ? window->form->inbox().InboxPath() : m_outbox->path();
    QCOMPARE(m_service->notifications.size(), 1);
    const NotificationStandIn::Notification &shown = m_service->notifications[0];
    QCOMPARE(shown.appName, QStringLiteral("Tandemlark"));
    QCOMPARE(shown.summary,
        run == Run::GetMail ? QStringLiteral("Get Mail") : QStringLiteral("Send Mail"));
    QCOMPARE(shown.body, QString(body).replace(QLatin1String("%1"), folderAsShown(folder)));
    QCOMPARE(shown.expireTimeout, -1);
    QVERIFY(shown.hints.contains(QStringLiteral("desktop-entry")));
    // Only a Get Mail opens a folder, and only where the server shows actions.
    const bool opens = run == Run::GetMail && capabilities.contains(QStringLiteral("actions"));
    const QStringList openInbox { QStringLiteral("open-inbox"), QStringLiteral("Open Inbox") };
    QCOMPARE(shown.actions, opens ? openInbox : QStringList());
    QCOMPARE(notifier(*window).shown(), 1);
    qInfo("notification: %s: %s", qPrintable(shown.summary), qPrintable(shown.body));
}

void NotificationsTest::failure_keepsItsBoxAndNotifiesNothing_data()
{
    QTest::addColumn<Run>("run");
    QTest::addColumn<QString>("failure");
    QTest::newRow("Get Mail, wrong password") << Run::GetMail << QStringLiteral("password");
    QTest::newRow("Get Mail, refused connection") << Run::GetMail << QStringLiteral("port");
    QTest::newRow("Send Mail, refused connection") << Run::SendMail << QStringLiteral("port");
    // Delivered in part: one file is not sendable, so its box tells what was not sent.
    QTest::newRow("Send Mail, a file not sent") << Run::SendMail << QStringLiteral("file");
}

void NotificationsTest::failure_keepsItsBoxAndNotifiesNothing()
{
    QFETCH(Run, run);
    QFETCH(QString, failure);
    QVERIFY(m_dovecot.deliver({ message(1), message(2) }));
    put(QStringLiteral("a.eml"), outboxFile("bob@example.org"));
    if (failure == QLatin1String("file"))
        put(QStringLiteral("b.eml"), "Subject: no sender\r\n\r\nnever sent\r\n");

    const auto window = this->window();
    if (failure == QLatin1String("password"))
        window->control<QLineEdit>("txtPassword")->setText(QStringLiteral("wrong"));
    if (failure == QLatin1String("port"))
        window->setServers(QStringLiteral("pop3://127.0.0.1:%1").arg(closedPort()),
            QStringLiteral("smtp://127.0.0.1:%1").arg(closedPort()));
    if (run == Run::GetMail) {
        window->clickGetMail();
        QVERIFY(window->waitForPop3());
    } else {
        window->clickSendMail();
        QVERIFY(window->waitForSmtp());
    }
    QTRY_COMPARE(window->boxes.boxes.size(), 1);
    // Told nothing, so nothing can be on its way to the service.
    QCOMPARE(notifier(*window).told(), 0);
    QCOMPARE(notifier(*window).callsInFlight(), 0);

    // The next job that ends well is the first notification the service gets.
    window->setServers(QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.1"));
    window->control<QLineEdit>("txtPassword")->setText(Dovecot::password);
    QFile::remove(m_outbox->filePath(QStringLiteral("b.eml")));
    QVERIFY(run == Run::GetMail ? window->getMailCleanly() : window->sendMailCleanly());
    QVERIFY(settled(*window));
    QCOMPARE(m_service->notifications.size(), 1);
    QCOMPARE(m_service->notifications[0].summary,
        run == Run::GetMail ? QStringLiteral("Get Mail") : QStringLiteral("Send Mail"));
}

void NotificationsTest::noMail_keepsItsBoxAndNotifiesNothing()
{
    const auto window = this->window();
    window->clickGetMail();
    QVERIFY(window->waitForPop3());
    QTRY_COMPARE(window->boxes.boxes.size(), 1);
    QCOMPARE(window->boxes.boxes[0].text, QStringLiteral("You have no mail."));
    QCOMPARE(window->boxes.boxes[0].icon, BoxIcon::Information);
    QCOMPARE(notifier(*window).told(), 0);
}

// A message fetched again with the bytes of a file already stored is not stored twice, and
// the notification counts only the files stored.
void NotificationsTest::getMailAgain_countsOnlyTheFilesStored()
{
    const auto window = this->window();
    const QString inbox = folderAsShown(window->form->inbox().InboxPath());
    QVERIFY(m_dovecot.deliver({ message(1) }));
    QVERIFY(window->getMailCleanly());
    QVERIFY(m_dovecot.deliver({ message(1), message(2) }));
    QVERIFY(window->getMailCleanly());
    QVERIFY(m_dovecot.deliver({ message(2) }));
    QVERIFY(window->getMailCleanly());
    QVERIFY(settled(*window));
    QCOMPARE(window->storedNames().size(), 2);
    QCOMPARE(m_service->notifications.size(), 3);
    QCOMPARE(m_service->notifications[0].body, QStringLiteral("1 message stored in ") + inbox);
    QCOMPARE(m_service->notifications[1].body,
        QStringLiteral("1 message stored in %1; 1 already there").arg(inbox));
    QCOMPARE(m_service->notifications[2].body,
        QStringLiteral("nothing new stored in %1: the message downloaded was already there")
            .arg(inbox));
}

void NotificationsTest::openInbox_opensTheInboxFolder()
{
    QVERIFY(m_dovecot.deliver({ message(1) }));
    OpenedUrls opened;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    const auto window = this->window();
    QVERIFY(window->getMailCleanly());
    QVERIFY(settled(*window));
    QCOMPARE(m_service->notifications.size(), 1);
    const uint id = m_service->notifications[0].id;

    // Another notification's action, and another action, open nothing.
    m_service->invokeAction(id + 100, QStringLiteral("open-inbox"));
    m_service->invokeAction(id, QStringLiteral("default"));
    m_service->invokeAction(id, QStringLiteral("open-inbox"));
    QTRY_COMPARE(opened.urls.size(), 1);
    QCOMPARE(opened.urls[0], QUrl::fromLocalFile(window->form->inbox().InboxPath()));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void NotificationsTest::serverWithoutActions_getsNone()
{
    QVERIFY(m_dovecot.deliver({ message(1) }));
    m_service->capabilities = { QStringLiteral("body") };
    const auto window = this->window();
    QVERIFY(window->getMailCleanly());
    QVERIFY(settled(*window));
    QCOMPARE(m_service->notifications.size(), 1);
    QCOMPARE(m_service->notifications[0].actions, QStringList());
}

// No notification service on the bus: the outcome is dropped once the bus says so, with no
// box and no error; the window is as free as after any job.
void NotificationsTest::noService_nothingHappens()
{
    m_service->unregisterService();
    QVERIFY(m_dovecot.deliver({ message(1) }));
    const auto window = this->window();
    QVERIFY(window->getMailCleanly());
    QCOMPARE(notifier(*window).told(), 1);
    QVERIFY(settled(*window));
    QCOMPARE(notifier(*window).notShown(), 1);
    QCOMPARE(notifier(*window).shown(), 0);
    QVERIFY(window->boxes.boxes.isEmpty());
    QCOMPARE(window->storedNames().size(), 1);
    // And the next job is told the same way, again without a box.
    put(QStringLiteral("a.eml"), outboxFile("bob@example.org"));
    QVERIFY(window->sendMailCleanly());
    QVERIFY(settled(*window));
    QCOMPARE(notifier(*window).notShown(), 2);
    QVERIFY(window->boxes.boxes.isEmpty());
}

// A service that takes the calls and never answers: the window's thread never waits for it.
// While the first notification's call is still unanswered the event loop goes on turning,
// and a whole Send Mail runs to its end.
void NotificationsTest::silentService_theWindowGoesOn()
{
    m_service->silent = true;
    QVERIFY(m_dovecot.deliver({ message(1) }));
    put(QStringLiteral("a.eml"), outboxFile("bob@example.org"));
    const auto window = this->window();
    QVERIFY(window->getMailCleanly());
    QTRY_COMPARE(m_service->unansweredCalls, 1); // the call has reached the service
    QCOMPARE(notifier(*window).callsInFlight(), 1);

    int turns = 0;
    QTimer turn;
    turn.setInterval(0);
    connect(&turn, &QTimer::timeout, [&] { ++turns; });
    turn.start();
    QVERIFY(QTest::qWaitFor([&] { return turns >= 200; }, 30000));
    QVERIFY(window->sendMailCleanly());
    turn.stop();
    QCOMPARE(m_sink.receivedCount(), 1);
    QCOMPARE(notifier(*window).callsInFlight(), 2); // the second one unanswered too
    QCOMPARE(notifier(*window).shown(), 0);
    QVERIFY(window->boxes.boxes.isEmpty());
}

// The per-user inbox of an installed program is under the home folder, which a person reads
// as "~".
void NotificationsTest::inboxInTheHomeFolder_isShownWithTilde()
{
    QTemporaryDir underHome(QDir::homePath() + QStringLiteral("/tst_notifications-XXXXXX"));
    QVERIFY(underHome.isValid());
    QVERIFY(m_dovecot.deliver({ message(1), message(2) }));
    TestWindow window(m_dovecot.port(), m_sink.port(), underHome.path());
    window.logIn(Dovecot::user, Dovecot::password);
    QVERIFY(window.getMailCleanly());
    QVERIFY(settled(window));
    QCOMPARE(m_service->notifications.size(), 1);
    QCOMPARE(m_service->notifications[0].body,
        QStringLiteral("2 messages stored in ~/%1/Inbox").arg(QDir(underHome.path()).dirName()));
}

void NotificationsTest::folderAsShown_writesHomeAsTilde_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    const QString home = QDir::homePath();
    QTest::newRow("the home folder") << home << QStringLiteral("~");
    QTest::newRow("in it") << home + QStringLiteral("/Mail/Inbox")
                           << QStringLiteral("~/Mail/Inbox");
    QTest::newRow("with a trailing slash")
        << home + QStringLiteral("/Mail/") << QStringLiteral("~/Mail");
    QTest::newRow("a neighbour of the same beginning")
        << home + QStringLiteral("x/Inbox") << home + QStringLiteral("x/Inbox");
    QTest::newRow("elsewhere") << QStringLiteral("/srv/mail/Inbox")
                               << QStringLiteral("/srv/mail/Inbox");
}

void NotificationsTest::folderAsShown_writesHomeAsTilde()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);
    QCOMPARE(folderAsShown(path), shown);
}

QTEST_MAIN(NotificationsTest)
#include "tst_notifications.moc"
