// The main window: its controls as drawn, the status boxes, the pickers and the outbox listing.
#include "files/OutboxListing.h"
#include "support/Recorders.h"
#include "support/TestWindow.h"
#include "window/DrivePicker.h"
#include "window/FolderPicker.h"
#include "window/Form1.h"
#include "window/StartUp.h"
#include "window/StatusBox.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

void touch(const QString &path, const QByteArray &bytes = "x")
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

QStringList entries(const OutboxListing &listing)
{
    QStringList names;
    for (qint16 i = 0; i < listing.count(); ++i)
        names << listing.entry(i);
    return names;
}

// A loopback port that nothing listens on, so that a pressed button's session ends at once
// with a refused connection instead of reaching out to the network.
quint16 refusedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Picks the entry at index from the opened drop-down list, with the keyboard, as a user does:
// also the entry already shown can be picked again.
void pickFromDropDown(QComboBox *combo, int index)
{
    combo->showPopup();
    QAbstractItemView *list = combo->view();
    QTRY_VERIFY(list->isVisible());
    list->setCurrentIndex(combo->model()->index(index, combo->modelColumn()));
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_VERIFY(!list->isVisible());
}

// A box about a file or folder that is gone names it, then says why.
QString missingPathText(const QString &path)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(ENOENT));
}

QByteArray outboxFile(const QByteArray &from)
{
    return "From: " + from + "\r\nTo: rcpt@example.org\r\nSubject: " + from + "\r\n\r\nbody\r\n";
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An SMTP server on a loopback port that accepts every command and holds back its reply to
// the end of one chosen message until the test releases it, so that the test can act while
// the client waits, as a user does during a send.
class HoldingSmtpServer {
public:
    explicit HoldingSmtpServer(int holdAfterMessage)
        : m_holdAfter(holdAfterMessage)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] { accept(); });
    }
    quint16 port() const { return m_server.serverPort(); }
    bool isHolding() const { return !m_heldReply.isEmpty(); }
    void release()
    {
        write(m_heldReply);
        m_heldReply.clear();
    }
    void holdAfter(int message) { m_holdAfter = message; }

    QByteArrayList senders; // MAIL FROM of every accepted message, in order
    int connections = 0;

private:
    void accept()
    {
        while (QTcpSocket *next = m_server.nextPendingConnection()) {
            ++connections;
            m_client = next;
            m_buffer.clear();
            m_inData = false;
            QObject::connect(next, &QTcpSocket::readyRead, next, [this, next] { read(next); });
            QObject::connect(next, &QTcpSocket::disconnected, next, &QObject::deleteLater);
            write("220 holding SMTP ready\r\n");
        }
    }
    void read(QTcpSocket *socket)
    {
        if (socket != m_client)
            return;
        m_buffer += socket->readAll();
        for (qsizetype end; (end = m_buffer.indexOf("\r\n")) >= 0;) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 2);
            onLine(line);
        }
    }
    void onLine(const QByteArray &line)
    {
        if (m_inData) {
            if (line != ".")
                return;
            m_inData = false;
            senders.push_back(m_from);
            if (senders.size() == m_holdAfter)
                m_heldReply = "250 accepted\r\n";
            else
                write("250 accepted\r\n");
            return;
        }
        if (line.startsWith("MAIL FROM:"))
            m_from = line.mid(10);
        if (line == "DATA") {
            m_inData = true;
            write("354 go ahead\r\n");
        } else if (line == "QUIT") {
            write("221 bye\r\n");
            m_client->disconnectFromHost();
        } else {
            write("250 OK\r\n");
        }
    }
    void write(const QByteArray &bytes)
    {
        if (m_client)
            m_client->write(bytes);
    }

    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    QByteArray m_buffer;
    QByteArray m_from;
    QByteArray m_heldReply;
    bool m_inData = false;
    int m_holdAfter;
};

} // namespace

class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void window_isFixedWithCloseButtonOnly();
    void tabOrder_visitsTheControlsInTurn();
    void focusStartsOnGetMail_andAltGPressesIt();
    void enter_pressesOnlyTheFocusedButton_data();
    void enter_pressesOnlyTheFocusedButton();
    void password_showsOneStarPerCharacter();
    void statusBoxes_areReadOnlyWrappedWithoutScrollBars();
    void statusBox_typingChangesNeitherShownNorStoredText_data();
    void statusBox_typingChangesNeitherShownNorStoredText();
    void statusBox_setTextRaisesChangeEvenForTheSameText();
    void statusBox_setOfTwentyMegabytesIsFast();
    void statusBox_copyOfEverythingGivesTheWholeText();
    void load_showsPopStatusAndWritesTheWelcomeFile();

    void listing_takesOnlyOutboxFiles();
    void listing_isReadOnlyWhenItsFolderIsSet();
    void listing_failureKeepsThePreviousFolder();
    void outboxPath_data();
    void outboxPath();

    void folderPicker_showsPathAndSubfoldersAndRaisesChange();
    void folderPicker_failureChangesNothing();
    void drivePicker_listsTheRootFirst();
    void choosingAFolderMovesTheOutbox();
    void drive1Change_data();
    void drive1Change();
    void drive1_pickingTheShownDriveAgainKeepsTheOutbox();
    void dir1_openingAFolderThatWentAwayShowsTheError();
    void dir1Change_whenTheListingCannotBeReadKeepsTheOutbox();
    void changingTheOutboxDuringASend_goesOnInTheNewFolder();

private:
    std::unique_ptr<QTemporaryDir> m_app;
    std::unique_ptr<RecordingBoxes> m_boxes;
    std::unique_ptr<Form1> m_form;

    template <typename T> T *control(const char *name)
    {
        return m_form->findChild<T *>(QLatin1String(name));
    }
};

void WindowTest::init()
{
    m_app = std::make_unique<QTemporaryDir>();
    m_boxes = std::make_unique<RecordingBoxes>();
    Form1Setup setup;
    setup.applicationFolder = m_app->path();
    setup.boxes = m_boxes.get();
    setup.popPort = refusedPort();
    setup.smtpPort = refusedPort();
    m_form = std::make_unique<Form1>(setup);
}

void WindowTest::cleanup()
{
    m_form.reset();
}

void WindowTest::controls_data()
{
    // Name, container, caption or text, then left, top, width and height in twips.
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("twips");
    const auto row = [](const char *name, const char *container, const char *text, int l, int t,
                         int w, int h) {
        QTest::newRow(name) << QString::fromLatin1(container) << QString::fromLatin1(text)
                            << QRect(l, t, w, h);
    };
    row("Frame1", "Form1", "Download Mail", 120, 120, 3615, 2295);
    row("Label1", "Frame1", "POP Server:", 120, 480, 1335, 255);
    row("txtHost", "Frame1", "pop.example.net", 1320, 480, 2175, 285);
    row("Label2", "Frame1", "Username:", 120, 840, 1095, 255);
    row("txtUserName", "Frame1", "", 1320, 840, 2175, 285);
    row("Label3", "Frame1", "Password:", 120, 1200, 1095, 255);
    row("txtPassword", "Frame1", "", 1320, 1200, 2175, 285);
    row("Text1", "Frame1", "POP Status", 120, 1680, 2295, 345);
    row("cmdGetMail", "Frame1", "&Get Mail", 2520, 1680, 975, 375);
    row("Frame2", "Form1", "Send Mail", 120, 2520, 3615, 3495);
    row("Label4", "Frame2", "SMTP Server:", 120, 480, 1335, 375);
    row("txtSmtp", "Frame2", "127.0.0.1", 1440, 480, 2055, 285);
    row("Label5", "Frame2", "Outbox Folder:", 120, 840, 1335, 375);
    row("Drive1", "Frame2", "", 1440, 840, 2055, 360);
    row("Dir1", "Frame2", "", 120, 1200, 3375, 1440);
    row("Text3", "Frame2", "SMTP Status", 120, 2880, 2175, 375);
    row("cmdSend", "Frame2", "Send Mail", 2400, 2880, 1095, 375);
}

void WindowTest::controls()
{
    QFETCH(QString, container);
    QFETCH(QString, text);
    QFETCH(QRect, twips);
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    QWidget *widget = m_form->findChild<QWidget *>(name);
    QVERIFY2(widget, qPrintable(name));
    QCOMPARE(widget->parentWidget()->objectName(), container);
    QCOMPARE(widget->geometry(),
        QRect(twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15));
    QString shown;
    if (auto *frame = qobject_cast<QGroupBox *>(widget))
        shown = frame->title();
    else if (auto *label = qobject_cast<QLabel *>(widget))
        shown = label->text();
    else if (auto *edit = qobject_cast<QLineEdit *>(widget))
        shown = edit->text();
    else if (auto *button = qobject_cast<QPushButton *>(widget))
        shown = button->text();
    else if (auto *box = qobject_cast<StatusBox *>(widget))
        shown = QString::fromLatin1(box->text());
    if (!text.isEmpty() || qobject_cast<QLineEdit *>(widget))
        QCOMPARE(shown, text);
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }
}

void WindowTest::window_isFixedWithCloseButtonOnly()
{
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Tandemlark"));
    QCOMPARE(m_form->size(), QSize(257, 409));
    QCOMPARE(m_form->minimumSize(), m_form->maximumSize());
    const Qt::WindowFlags flags = m_form->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!m_form->windowIcon().isNull());
    QCOMPARE(m_form->font().pointSizeF(), 9.75);
}

void WindowTest::tabOrder_visitsTheControlsInTurn()
{
    const QStringList expected = { "cmdGetMail", "Text1", "txtHost", "txtUserName", "txtPassword",
        "txtSmtp", "Dir1", "Drive1", "cmdSend", "Text3", "cmdGetMail" };
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QTRY_COMPARE(QApplication::focusWidget(), control<QWidget>("cmdGetMail"));
    QStringList visited = { QApplication::focusWidget()->objectName() };
    for (int i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
}

void WindowTest::focusStartsOnGetMail_andAltGPressesIt()
{
    auto *getMail = control<QPushButton>("cmdGetMail");
    auto *send = control<QPushButton>("cmdSend");
    control<QLineEdit>("txtHost")->setText(QStringLiteral("127.0.0.1"));
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    QCOMPARE(QApplication::focusWidget(), getMail);

    QSignalSpy getMailClicks(getMail, &QPushButton::clicked);
    QSignalSpy sendClicks(send, &QPushButton::clicked);
    control<QLineEdit>("txtUserName")->setFocus();
    QTest::keyClick(m_form.get(), Qt::Key_G, Qt::AltModifier);
    QTRY_COMPARE(getMailClicks.size(), 1);
    // Send Mail has no access key.
    QTest::keyClick(m_form.get(), Qt::Key_S, Qt::AltModifier);
    QCOMPARE(sendClicks.size(), 0);
    QCOMPARE(getMailClicks.size(), 1);
    QVERIFY(!send->text().contains(u'&'));
}

void WindowTest::enter_pressesOnlyTheFocusedButton_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("getMailClicks");
    QTest::addColumn<int>("sendClicks");
    const int keypadEnter = Qt::Key_Enter;
    QTest::newRow("Return on Get Mail") << "cmdGetMail" << int(Qt::Key_Return) << 1 << 0;
    QTest::newRow("keypad Enter on Get Mail") << "cmdGetMail" << keypadEnter << 1 << 0;
    QTest::newRow("Return on Send Mail") << "cmdSend" << int(Qt::Key_Return) << 0 << 1;
    QTest::newRow("keypad Enter on Send Mail") << "cmdSend" << keypadEnter << 0 << 1;
    // No default button: Enter anywhere else presses neither.
    for (const char *box : { "txtHost", "txtUserName", "txtPassword", "txtSmtp", "Text1", "Text3" })
        QTest::newRow(box) << box << int(Qt::Key_Return) << 0 << 0;
    QTest::newRow("folder list") << "Dir1" << int(Qt::Key_Return) << 0 << 0;
}

void WindowTest::enter_pressesOnlyTheFocusedButton()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, getMailClicks);
    QFETCH(int, sendClicks);
    control<QLineEdit>("txtHost")->setText(QStringLiteral("127.0.0.1"));
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    QSignalSpy getMail(control<QPushButton>("cmdGetMail"), &QPushButton::clicked);
    QSignalSpy send(control<QPushButton>("cmdSend"), &QPushButton::clicked);

    QWidget *target = m_form->findChild<QWidget *>(focus);
    QVERIFY(target);
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);
    const Qt::KeyboardModifiers modifiers
        = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);
    QCOMPARE(getMail.size(), getMailClicks);
    QCOMPARE(send.size(), sendClicks);

    // A held key presses the button once, as a held Space does.
    QTest::keyPress(target, Qt::Key(key), modifiers);
    QKeyEvent repeat(QEvent::KeyPress, key, modifiers, QString(), true);
    QApplication::sendEvent(target, &repeat);
    QTest::keyRelease(target, Qt::Key(key), modifiers);
    QCOMPARE(getMail.size(), 2 * getMailClicks);
    QCOMPARE(send.size(), 2 * sendClicks);
}

void WindowTest::password_showsOneStarPerCharacter()
{
    auto *password = control<QLineEdit>("txtPassword");
    password->setFocus();
    QTest::keyClicks(password, QStringLiteral("s3cr&t"));
    QCOMPARE(password->text(), QStringLiteral("s3cr&t"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(password->displayText(), QStringLiteral("******"));
    QVERIFY(!password->testAttribute(Qt::WA_InputMethodEnabled));
}

void WindowTest::statusBoxes_areReadOnlyWrappedWithoutScrollBars()
{
    for (const char *name : { "Text1", "Text3" }) {
        auto *box = control<StatusBox>(name);
        QVERIFY(box->isReadOnly());
        QCOMPARE(box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
}

void WindowTest::statusBox_typingChangesNeitherShownNorStoredText_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("action");
    for (const char *box : { "Text1", "Text3" }) {
        for (const char *action : { "type", "backspace", "delete", "return", "paste", "cut" })
            QTest::addRow("%s %s", box, action) << box << action;
    }
}

void WindowTest::statusBox_typingChangesNeitherShownNorStoredText()
{
    QFETCH(QString, box);
    QFETCH(QString, action);
    auto *status = m_form->findChild<StatusBox *>(box);
    QVERIFY(status);
    status->setText("250 first line\r\n250 second line\r\n");
    status->updateDisplay();
    const QByteArray stored = status->text();
    const QString shown = status->toPlainText();
    QCOMPARE(shown, QStringLiteral("250 first line\n250 second line\n"));

    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    status->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), status);
    // Into the middle of the first line, where an editable box would take every key.
    QTest::keyClick(status, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(status, Qt::Key_Right);
    QTest::keyClick(status, Qt::Key_Right);
    if (action == u"type") {
        QTest::keyClicks(status, QStringLiteral("typed text"));
    } else if (action == u"backspace") {
        QTest::keyClick(status, Qt::Key_Backspace);
    } else if (action == u"delete") {
        QTest::keyClick(status, Qt::Key_Delete);
    } else if (action == u"return") {
        QTest::keyClick(status, Qt::Key_Return);
    } else if (action == u"paste") {
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        QTest::keyClick(status, Qt::Key_V, Qt::ControlModifier);
    } else if (action == u"cut") {
        QTest::keyClick(status, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(status, Qt::Key_X, Qt::ControlModifier);
    }
    QCOMPARE(status->toPlainText(), shown);
    QCOMPARE(status->text(), stored);
}

void WindowTest::statusBox_setTextRaisesChangeEvenForTheSameText()
{
    StatusBox box;
    QSignalSpy changes(&box, &StatusBox::Change);
    box.setText("250 OK\r\n");
    box.setText("250 OK\r\n");
    QCOMPARE(changes.size(), 2);
    QCOMPARE(box.text(), QByteArray("250 OK\r\n"));
    QTRY_COMPARE(box.toPlainText(), QStringLiteral("250 OK\n"));
}

void WindowTest::statusBox_setOfTwentyMegabytesIsFast()
{
    StatusBox box;
    box.resize(150, 25);
    box.show();
    QByteArray big;
    big.reserve(20 << 20);
    while (big.size() < (20 << 20))
        big += "A line of a long message, as it goes out after DATA.\r\n";
    QElapsedTimer timer;
    timer.start();
    box.setText(big);
    box.updateDisplay();
    box.repaint();
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < 500, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
    QCOMPARE(box.text().size(), big.size());
    QVERIFY(box.text().constData() == big.constData()); // kept, not copied
}

void WindowTest::statusBox_copyOfEverythingGivesTheWholeText()
{
    StatusBox box;
    QByteArray big(StatusBox::displayLimit * 3, 'x');
    big += "END";
    box.setText(big);
    box.updateDisplay();
    box.selectAll();
    box.copy();
    QCOMPARE(QApplication::clipboard()->text(), QString::fromLatin1(big));

    box.setText("short reply");
    box.updateDisplay();
    box.selectAll();
    box.copy();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("short reply"));
}

void WindowTest::load_showsPopStatusAndWritesTheWelcomeFile()
{
    QCOMPARE(control<StatusBox>("Text1")->text(), QByteArray("POP Status"));
    QFile about(m_form->inbox().InboxPath(QStringLiteral("about.eml")));
    QVERIFY(about.open(QIODevice::ReadOnly));
    QCOMPARE(about.readAll(), welcomeMessage(m_form->inbox()) + "\r\n");
    QVERIFY(m_boxes->boxes.isEmpty());
}

void WindowTest::listing_takesOnlyOutboxFiles()
{
    QTemporaryDir outbox;
    for (const char *name :
        { "b.Txt", "a.EML", "c.eml.bak", "d.text", ".e.eml", "C.eml", "ab.txt" })
        touch(outbox.filePath(QLatin1String(name)));
    QVERIFY(QDir(outbox.path()).mkdir(QStringLiteral("f.eml")));
    QVERIFY(QFile::link(
        outbox.filePath(QStringLiteral("a.EML")), outbox.filePath(QStringLiteral("link.eml"))));
    QVERIFY(QFile::link(outbox.filePath(QStringLiteral("nowhere")),
        outbox.filePath(QStringLiteral("dangling.eml"))));
    QCOMPARE(
        ::mkfifo(QFile::encodeName(outbox.filePath(QStringLiteral("pipe.eml"))).constData(), 0600),
        0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(outbox.filePath(QStringLiteral("sock.txt")));
    qstrncpy(address.sun_path, socketPath.constData(), sizeof(address.sun_path));
    QCOMPARE(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    ::close(sock);
    QCOMPARE(entries(listing), QStringList({ "a.EML", "ab.txt", "b.Txt", "C.eml", "link.eml" }));
    QCOMPARE(listing.count(), qint16(5));
    QCOMPARE(listing.path(), outbox.path());
    QVERIFY(listing.entry(99).isEmpty());

    QTemporaryDir empty;
    QVERIFY(!listing.setPath(empty.path()));
    QCOMPARE(listing.count(), qint16(0));
}

void WindowTest::listing_isReadOnlyWhenItsFolderIsSet()
{
    QTemporaryDir outbox;
    touch(outbox.filePath(QStringLiteral("1.eml")));
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    touch(outbox.filePath(QStringLiteral("2.eml")));
    QCOMPARE(listing.count(), qint16(1));
    QVERIFY(!listing.setPath(outbox.path()));
    QCOMPARE(listing.count(), qint16(2));
}

void WindowTest::listing_failureKeepsThePreviousFolder()
{
    QTemporaryDir outbox;
    touch(outbox.filePath(QStringLiteral("1.eml")));
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    const FileStatus error = listing.setPath(outbox.filePath(QStringLiteral("missing")));
    QVERIFY(error);
    QVERIFY(!error->description.isEmpty());
    QCOMPARE(listing.path(), outbox.path());
    QCOMPARE(entries(listing), QStringList({ "1.eml" }));
}

void WindowTest::outboxPath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("expected");
    QTest::newRow("root") << "/"
                          << "/smtp.log";
    QTest::newRow("folder") << QDir::tempPath() << QDir::tempPath() + "/smtp.log";
    QTest::newRow("final slash dropped")
        << QDir::tempPath() + "/" << QDir::tempPath() + "/smtp.log";
}

void WindowTest::outboxPath()
{
    QFETCH(QString, folder);
    QFETCH(QString, expected);
    OutboxListing listing;
    QVERIFY(!listing.setPath(folder));
    QCOMPARE(listing.OutboxPath(QStringLiteral("smtp.log")), expected);
}

void WindowTest::folderPicker_showsPathAndSubfoldersAndRaisesChange()
{
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkpath(QStringLiteral("outbox/deeper")));
    QVERIFY(QDir(top.path()).mkdir(QStringLiteral(".hidden")));
    QVERIFY(QDir(top.path()).mkdir(QStringLiteral("Archive")));
    touch(top.filePath(QStringLiteral("file.eml")));

    FolderPicker picker;
    QSignalSpy changes(&picker, &FolderPicker::Change);
    QVERIFY(!picker.setPath(top.path()));
    QCOMPARE(changes.size(), 1);
    QCOMPARE(picker.path(), top.path());

    const int depth = int(top.path().split(u'/', Qt::SkipEmptyParts).size());
    QCOMPARE(picker.count(), depth + 1 + 2);
    QCOMPARE(picker.item(0)->text(), QStringLiteral("/"));
    QCOMPARE(picker.currentRow(), depth);
    QCOMPARE(picker.item(depth + 1)->text().trimmed(), QStringLiteral("Archive"));
    QCOMPARE(picker.item(depth + 2)->text().trimmed(), QStringLiteral("outbox"));

    picker.openRow(depth + 2);
    QCOMPARE(changes.size(), 2);
    QCOMPARE(picker.path(), top.filePath(QStringLiteral("outbox")));
    picker.openRow(0);
    QCOMPARE(picker.path(), QStringLiteral("/"));
    QCOMPARE(changes.size(), 3);
}

void WindowTest::folderPicker_failureChangesNothing()
{
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkdir(QStringLiteral("doomed")));
    FolderPicker picker;
    QVERIFY(!picker.setPath(top.path()));
    QSignalSpy changes(&picker, &FolderPicker::Change);
    QSignalSpy failures(&picker, &FolderPicker::failed);
    const int rows = picker.count();
    QVERIFY(QDir(top.filePath(QStringLiteral("doomed"))).removeRecursively());
    picker.openRow(rows - 1);
    QCOMPARE(failures.size(), 1);
    QCOMPARE(changes.size(), 0);
    QCOMPARE(picker.path(), top.path());
    QVERIFY(!failures.first().first().value<FileError>().description.isEmpty());
}

void WindowTest::drivePicker_listsTheRootFirst()
{
    DrivePicker drives;
    QVERIFY(drives.count() >= 1);
    QCOMPARE(drives.itemData(0).toString(), QStringLiteral("/"));
    drives.setCurrentIndex(0);
    QVERIFY(QFileInfo(drives.driveFolder()).isDir());
}

void WindowTest::choosingAFolderMovesTheOutbox()
{
    QTemporaryDir outbox;
    touch(outbox.filePath(QStringLiteral("x.eml")));
    auto *dir = control<FolderPicker>("Dir1");
    QVERIFY(!dir->setPath(outbox.path()));
    QCOMPARE(m_form->outboxListing().path(), outbox.path());
    QCOMPARE(m_form->outboxListing().count(), qint16(1));
    QVERIFY(m_boxes->boxes.isEmpty());
}

void WindowTest::drive1Change_data()
{
    QTest::addColumn<bool>("volumeGone");
    QTest::newRow("volume present") << false;
    // A stick taken out after the list was filled: the folder cannot be read any more.
    QTest::newRow("volume gone") << true;
}

void WindowTest::drive1Change()
{
    QFETCH(bool, volumeGone);
    QTemporaryDir start;
    touch(start.filePath(QStringLiteral("start.eml")));
    auto *dir = control<FolderPicker>("Dir1");
    QVERIFY(!dir->setPath(start.path()));

    // Stands for a volume mounted at that folder.
    QTemporaryDir volume;
    touch(volume.filePath(QStringLiteral("on-volume.eml")));
    auto *drive = control<DrivePicker>("Drive1");
    drive->addItem(volume.path(), volume.path());
    if (volumeGone)
        QVERIFY(volume.remove());

    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QSignalSpy dirChanges(dir, &FolderPicker::Change);
    pickFromDropDown(drive, drive->count() - 1);

    QCOMPARE(drive->drive(), volume.path());
    if (!volumeGone) {
        QVERIFY(m_boxes->boxes.isEmpty());
        QCOMPARE(dirChanges.size(), 1);
        QCOMPARE(dir->path(), volume.path());
        QCOMPARE(m_form->outboxListing().path(), volume.path());
        QCOMPARE(entries(m_form->outboxListing()), QStringList({ "on-volume.eml" }));
        return;
    }
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(m_boxes->boxes[0].title, QStringLiteral("Tandemlark"));
    QCOMPARE(m_boxes->boxes[0].text, missingPathText(volume.path()));
    QCOMPARE(dirChanges.size(), 0);
    QCOMPARE(dir->path(), start.path());
    QCOMPARE(m_form->outboxListing().path(), start.path());
    QCOMPARE(entries(m_form->outboxListing()), QStringList({ "start.eml" }));
}

void WindowTest::drive1_pickingTheShownDriveAgainKeepsTheOutbox()
{
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkdir(QStringLiteral("outbox")));
    touch(top.filePath(QStringLiteral("outbox/1.eml")));
    auto *dir = control<FolderPicker>("Dir1");
    QVERIFY(!dir->setPath(top.path()));
    dir->openRow(dir->count() - 1);
    const QString outbox = top.filePath(QStringLiteral("outbox"));
    QCOMPARE(m_form->outboxListing().path(), outbox);

    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    auto *drive = control<DrivePicker>("Drive1");
    QSignalSpy driveChanges(drive, &DrivePicker::Change);
    const int shown = drive->currentIndex();
    pickFromDropDown(drive, shown);

    QCOMPARE(m_form->outboxListing().path(), outbox);
    QCOMPARE(entries(m_form->outboxListing()), QStringList({ "1.eml" }));
    QCOMPARE(dir->path(), outbox);
    QCOMPARE(drive->currentIndex(), shown);
    QCOMPARE(driveChanges.size(), 0);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void WindowTest::dir1_openingAFolderThatWentAwayShowsTheError()
{
    QTemporaryDir top;
    touch(top.filePath(QStringLiteral("kept.eml")));
    QVERIFY(QDir(top.path()).mkdir(QStringLiteral("doomed")));
    auto *dir = control<FolderPicker>("Dir1");
    QVERIFY(!dir->setPath(top.path()));
    // Listed, then removed by another program before the user opens it.
    QVERIFY(QDir(top.filePath(QStringLiteral("doomed"))).removeRecursively());

    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    dir->setFocus();
    dir->setCurrentRow(dir->count() - 1);
    QCOMPARE(dir->currentItem()->text().trimmed(), QStringLiteral("doomed"));
    QTest::keyClick(dir, Qt::Key_Return);

    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(m_boxes->boxes[0].title, QStringLiteral("Tandemlark"));
    QCOMPARE(m_boxes->boxes[0].text, missingPathText(top.filePath(QStringLiteral("doomed"))));
    QCOMPARE(dir->path(), top.path());
    QCOMPARE(m_form->outboxListing().path(), top.path());
    QCOMPARE(entries(m_form->outboxListing()), QStringList({ "kept.eml" }));
}

void WindowTest::dir1Change_whenTheListingCannotBeReadKeepsTheOutbox()
{
    QTemporaryDir previous;
    touch(previous.filePath(QStringLiteral("previous.eml")));
    auto *dir = control<FolderPicker>("Dir1");
    QVERIFY(!dir->setPath(previous.path()));

    // The folder goes away after the folder list has read it and before the outbox listing
    // does, as when another program removes it at that moment: the list is filled first.
    QTemporaryDir top;
    const QString doomed = top.filePath(QStringLiteral("doomed"));
    QVERIFY(QDir(top.path()).mkpath(QStringLiteral("doomed/sub")));
    touch(doomed + QStringLiteral("/new.eml"));
    const QMetaObject::Connection removal = connect(dir, &QListWidget::currentRowChanged, dir, [&] {
        if (dir->path() == doomed)
            QDir(doomed).removeRecursively();
    });
    QVERIFY(!dir->setPath(doomed));
    disconnect(removal);
    QVERIFY(!QFileInfo::exists(doomed));

    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(m_boxes->boxes[0].title, QStringLiteral("Tandemlark"));
    QCOMPARE(m_boxes->boxes[0].text, missingPathText(doomed));
    QCOMPARE(dir->path(), doomed);
    QCOMPARE(m_form->outboxListing().path(), previous.path());
    QCOMPARE(entries(m_form->outboxListing()), QStringList({ "previous.eml" }));
}

void WindowTest::changingTheOutboxDuringASend_goesOnInTheNewFolder()
{
    QTemporaryDir first;
    QTemporaryDir second;
    for (const char *name : { "a1", "a2", "a3" })
        touch(first.filePath(QLatin1String(name) + ".eml"), outboxFile(QByteArray(name) + "@a"));
    for (const char *name : { "b1", "b2", "b3" })
        touch(second.filePath(QLatin1String(name) + ".eml"), outboxFile(QByteArray(name) + "@b"));
    HoldingSmtpServer server(1);
    TestWindow window(refusedPort(), server.port());
    QVERIFY(window.chooseOutbox(first.path()));
    window.clickSendMail();
    QTRY_VERIFY_WITH_TIMEOUT(server.isHolding(), 10000);

    // While the first message waits for its reply, the user chooses another folder and
    // clicks Send Mail with the server box emptied, which starts nothing.
    QVERIFY(window.chooseOutbox(second.path()));
    auto *smtpServer = window.control<QLineEdit>("txtSmtp");
    smtpServer->clear();
    window.clickSendMail();
    QCOMPARE(window.boxes.boxes.size(), 1);
    QCOMPARE(window.boxes.boxes[0].text, QStringLiteral("Enter Smtp server name!"));
    smtpServer->setText(QStringLiteral("127.0.0.1"));
    window.boxes.boxes.clear();
    server.release();
    QVERIFY(window.waitForSmtp(10000));

    // The reader keeps no copy of the listing: it goes on in the new one at its cursor, and
    // the log follows the folder, so the first log ends where the folder was changed.
    QCOMPARE(server.senders, QByteArrayList({ "<a1@a>", "<b2@b>", "<b3@b>" }));
    QCOMPARE(server.connections, 1);
    QVERIFY(window.boxes.boxes.isEmpty());
    const QByteArray firstLog = readAll(first.filePath(QStringLiteral("smtp.log")));
    QVERIFY(firstLog.startsWith("220 holding SMTP ready\r\n"));
    QVERIFY(firstLog.contains("MAIL FROM:<a1@a>"));
    QVERIFY(!firstLog.contains("MAIL FROM:<b2@b>"));
    const QByteArray secondLog = readAll(second.filePath(QStringLiteral("smtp.log")));
    QVERIFY(secondLog.startsWith("250 accepted\r\n"));
    QVERIFY(secondLog.contains("MAIL FROM:<b2@b>"));
    QVERIFY(secondLog.endsWith("221 bye\r\n\r\n"));
    for (const char *name : { "a1", "a2", "a3" })
        QCOMPARE(readAll(first.filePath(QLatin1String(name) + ".eml")),
            outboxFile(QByteArray(name) + "@a"));
    for (const char *name : { "b1", "b2", "b3" })
        QCOMPARE(readAll(second.filePath(QLatin1String(name) + ".eml")),
            outboxFile(QByteArray(name) + "@b"));

    // The next Send Mail sends the whole folder now chosen.
    server.holdAfter(0);
    QVERIFY(window.sendMailCleanly());
    QCOMPARE(server.connections, 2);
    QCOMPARE(server.senders.mid(3), QByteArrayList({ "<b1@b>", "<b2@b>", "<b3@b>" }));
}

QTEST_MAIN(WindowTest)
#include "tst_window.moc"
