// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: its controls as drawn, the status boxes, the pickers and the outbox listing.
#include "files/FolderListing.h"
#include "files/OutboxListing.h"
#include "support/Recorders.h"
#include "support/TestWindow.h"
#include "window/DrivePicker.h"
#include "window/FolderPicker.h"
#include "window/Form1.h"
#include "window/QtMessageBoxes.h"
#include "window/StartUp.h"
#include "window/StatusBox.h"
#include "window/WindowPlacement.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <cstring>

#include <cerrno>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

// Lets a BoxIcon travel through a test's data table, where
// messageBox_textSelectableAndCtrlCCopiesAll adds a BoxIcon column and fetches it again through a
// QVariant. The macro specialises a Qt template, so it has to stand outside every namespace and
// spell the type out in full.
Q_DECLARE_METATYPE(tandemlark::BoxIcon)

namespace {

void touch(const QString &path, const QByteArray &bytes = "x")
{
    QFile file(path);
    // A failed check in a helper records the failure and returns from the helper alone; the
    // calling test runs on. The file is closed, and its bytes flushed, when the QFile goes out of
    // scope at the end. An existing file of that name is emptied first.
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

// Reads the listing one entry at a time through its public calls, so that a comparison with the
// result checks the order of the names as well as which names are there. An empty listing gives an
// empty list.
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
    // Listening on port 0 lets the system choose a free port. The probe is destroyed on return,
    // which closes the socket again, so the number handed back is one that had no other listener a
    // moment ago.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// Picks the entry at index from the opened drop-down list, with the keyboard, as a user does:
// also the entry already shown can be picked again.
void pickFromDropDown(QComboBox *combo, int index)
{
    // The pop-up opens and closes through the event loop, so both changes are waited for. Moving
    // the current index inside the list only highlights the entry; the Return key is what commits
    // it. That is why the entry already shown can be picked again, which setting the index of the
    // combo box itself would not try out.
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
    // The reason is asked of the C library at run time and not written out here, so that the
    // expected text is in the same language as the machine the tests run on.
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(ENOENT));
}

// The address goes into both From and Subject, so one short string identifies a message. With
// "a1@a" the client sends MAIL FROM:<a1@a>, and HoldingSmtpServer then lists "<a1@a>" among its
// senders. The same call also gives the bytes to compare a file with after a send.
QByteArray outboxFile(const QByteArray &from)
{
    return "From: " + from + "\r\nTo: rcpt@example.org\r\nSubject: " + from + "\r\n\r\nbody\r\n";
}

// A file that cannot be opened gives an empty array, the same as an empty file. The callers
// compare the result with text that is not empty, so a missing file still fails the test.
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
    // The message number counts from one, because it is compared with the length of senders just
    // after a message has been added. Zero can therefore not match, and holds nothing back.
    explicit HoldingSmtpServer(int holdAfterMessage)
        : m_holdAfter(holdAfterMessage)
    {
        // The server listens as soon as it is constructed, so port() can be given to a window
        // straight away. The lambda captures this and is tied to m_server, a member, so it cannot
        // be called after the object has gone.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] { accept(); });
    }
    quint16 port() const { return m_server.serverPort(); }
    // The held reply doubles as the flag: as long as it has bytes, the client is waiting for the
    // end of its message to be acknowledged. Tests poll this to know that a send is under way and
    // cannot finish by itself.
    bool isHolding() const { return !m_heldReply.isEmpty(); }
    // Sends the reply that onLine kept back and ends the hold. The client goes on from here, once
    // the event loop runs. Without a held reply it writes nothing.
    void release()
    {
        write(m_heldReply);
        m_heldReply.clear();
    }
    // The count runs over the life of the server, across connections, since senders is not emptied
    // between them. After three messages a value of 4 would hold the next one, and 0 switches
    // holding off.
    void holdAfter(int message) { m_holdAfter = message; }

    QByteArrayList senders; // MAIL FROM of every accepted message, in order
    int connections = 0;

private:
    // The newest connection becomes the current one, and the line buffer and the DATA state start
    // afresh, so that half a line or an unfinished message from an earlier session cannot leak
    // into it. The list of senders is kept, as tests look at several sessions together.
    void accept()
    {
        while (QTcpSocket *next = m_server.nextPendingConnection()) {
            ++connections;
            m_client = next;
            m_buffer.clear();
            m_inData = false;
            // Each handler has its socket as context object, so it is dropped with that socket.
            // The socket deletes itself after disconnecting, at which point the QPointer m_client
            // turns null by itself.
            QObject::connect(next, &QTcpSocket::readyRead, next, [this, next] { read(next); });
            QObject::connect(next, &QTcpSocket::disconnected, next, &QObject::deleteLater);
            // In SMTP the server speaks first: without this greeting the client would have nothing
            // to answer and no command would arrive.
            write("220 holding SMTP ready\r\n");
        }
    }
    void read(QTcpSocket *socket)
    {
        // Bytes from a socket that a later connection has replaced are ignored, as they would
        // otherwise be mixed into the buffer of the current session.
        if (socket != m_client)
            return;
        // TCP keeps no line boundaries, so bytes are gathered until a full line is there. "MAIL
        // FR" followed by "OM:<a1@a>" and its line end is handled as one line; two commands that
        // arrive together are handled one after the other, and a tail without a line end waits for
        // the next read.
        m_buffer += socket->readAll();
        for (qsizetype end; (end = m_buffer.indexOf("\r\n")) >= 0;) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 2);
            onLine(line);
        }
    }
    // The small state machine behind the server: outside a message each line is a command and gets
    // one reply; after DATA the lines are message text and get none until the closing dot. A
    // client that waits for each reply is thus led through the whole session.
    void onLine(const QByteArray &line)
    {
        if (m_inData) {
            // Only a line holding a single dot ends the message. A text line that begins with a
            // dot is sent with a second one in front, so it arrives as ".." or longer and does not
            // match here.
            if (line != ".")
                return;
            m_inData = false;
            // The sender is recorded before the count is compared, so the first message gives a
            // size of 1. With holdAfterMessage set to 1 its reply is stored in place of being
            // sent, and the client stays waiting.
            senders.push_back(m_from);
            if (senders.size() == m_holdAfter)
                m_heldReply = "250 accepted\r\n";
            else
                write("250 accepted\r\n");
            return;
        }
        // "MAIL FROM:" is ten characters long, so MAIL FROM:<a1@a> leaves "<a1@a>", angle brackets
        // included. The line then falls through to the general 250 reply below; the sender enters
        // the list only when its message is complete.
        if (line.startsWith("MAIL FROM:"))
            m_from = line.mid(10);
        if (line == "DATA") {
            m_inData = true;
            write("354 go ahead\r\n");
        } else if (line == "QUIT") {
            // The reply is written before the disconnect is asked for. disconnectFromHost waits
            // until pending bytes are out, so the client still gets its 221 line.
            write("221 bye\r\n");
            m_client->disconnectFromHost();
        } else {
            write("250 OK\r\n");
        }
    }
    // All replies go to the current connection. If that client has gone, the pointer is null and
    // the bytes are dropped, so a late release() does no harm.
    void write(const QByteArray &bytes)
    {
        if (m_client)
            m_client->write(bytes);
    }

    QTcpServer m_server;
    // A guarded pointer, because the socket deletes itself once disconnected and this object is
    // not told otherwise.
    QPointer<QTcpSocket> m_client;
    QByteArray m_buffer;
    // The argument of the latest MAIL FROM, kept until the message ends and then copied into
    // senders.
    QByteArray m_from;
    QByteArray m_heldReply;
    bool m_inData = false;
    int m_holdAfter;
};

} // namespace

// Qt Test runs every private slot as a test of its own, and one with a partner ending in _data
// once for each row of that table. init() and cleanup() surround each run, so each row gets a
// fresh folder, window and box recorder. Tests of a whole mail session build a TestWindow against
// one of the loopback servers instead, and tests of one widget make just that widget.
class WindowTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test knows these two by name and calls them around every test row; renamed, they would
    // become ordinary tests and m_form would stay null.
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
    void statusBox_showsForeignControlsVisibly_data();
    void statusBox_showsForeignControlsVisibly();
    void statusBox_setOfTwentyMegabytesIsFast();
    void statusBox_copyOfEverythingGivesTheWholeText();
    void statusBox_showsTheStartOfEachTextOnAFullFirstLine_data();
    void statusBox_showsTheStartOfEachTextOnAFullFirstLine();
    void statusBox_fastChangesAreShownAFewTimesASecondAndTheLastPromptly();
    void statusBox_drawsNothingOfTheLineBelow();
    void accessibleTree_namesEveryControlAsItsLabelSays();
    void accessibleTree_folderEntriesByNameWithTheOpenOneMarked();
    void altWithLetterOrDigit_typesNothing_data();
    void altWithLetterOrDigit_typesNothing();
    void busyCursor_fromTheClickToTheSessionsEnd();
    void busyCursor_givesWayToTheSessionsBox();
    void folderPicker_oneClickKeepsTheOpenFolderMarked();
    void folderPicker_rowsAreEvenWithSmallIcons();
    void focus_showsAFrameFromTheStart_data();
    void focus_showsAFrameFromTheStart();
    void placement_data();
    void placement();
    void window_isPlacedWhollyOnTheAvailableScreen();
    void load_showsPopStatusAndWritesTheWelcomeFile();

    void listing_takesOnlyOutboxFiles();
    void listing_isReadOnlyWhenItsFolderIsSet();
    void listing_failureKeepsThePreviousFolder();
    void outboxPath_data();
    void outboxPath();

    void folderPicker_showsPathAndSubfoldersAndRaisesChange();
    void folderPicker_failureChangesNothing();
    void folderPicker_typingANameFindsItsEntry();
    void folderPicker_backspaceOpensTheFolderAbove();
    void folderPicker_deeperEntriesAreDrawnFurtherIn();
    void textBoxes_haveAVisibleBorderInLightAndDarkThemes_data();
    void textBoxes_haveAVisibleBorderInLightAndDarkThemes();
    void textBoxes_frameIsTheHighlightWhileFocusedAndFollowsThePalette_data();
    void textBoxes_frameIsTheHighlightWhileFocusedAndFollowsThePalette();
    void messageBox_textSelectableAndCtrlCCopiesAll_data();
    void messageBox_textSelectableAndCtrlCCopiesAll();
    void drivePicker_listsTheRootFirst();
    void startup_foldersAndOutboxOfTheWorkingFolderFromOneReading();
    void drivePicker_listsTheVolumesQtLists();
    void drivePicker_mountTableLines_data();
    void drivePicker_mountTableLines();
    void choosingAFolderMovesTheOutbox();
    void drive1Change_data();
    void drive1Change();
    void drive1_pickingTheShownDriveAgainKeepsTheOutbox();
    void dir1_openingAFolderThatWentAwayShowsTheError();
    void dir1Change_whenTheListingCannotBeReadKeepsTheOutbox();
    void changingTheOutboxDuringASend_goesOnInTheNewFolder();

private:
    // Members are destroyed in reverse order, so the window goes before the recorder it holds a
    // plain pointer to, and before the folder it works in. Keep m_form last.
    std::unique_ptr<QTemporaryDir> m_app;
    std::unique_ptr<RecordingBoxes> m_boxes;
    std::unique_ptr<Form1> m_form;

    // Finds a control by object name and by type together, below the window at any depth. A wrong
    // name or a type that does not fit gives null, and most callers use the result without a
    // check.
    template <typename T> T *control(const char *name)
    {
        return m_form->findChild<T *>(QLatin1String(name));
    }
};

// The window is built last, as its setup takes the folder's path and a plain pointer to the
// recorder. Calling this while an older window is alive would delete the recorder that window
// points to, so the window has to be reset first.
void WindowTest::init()
{
    m_app = std::make_unique<QTemporaryDir>();
    m_boxes = std::make_unique<RecordingBoxes>();
    Form1Setup setup;
    setup.applicationFolder = m_app->path();
    setup.boxes = m_boxes.get();
    // Both ports refuse connections, so a test that presses Get Mail or Send Mail here starts a
    // session that fails at once on the local machine. Host names still come from the text boxes,
    // which is why such tests set the POP host to 127.0.0.1.
    setup.popPort = refusedPort();
    setup.smtpPort = refusedPort();
    m_form = std::make_unique<Form1>(setup);
}

void WindowTest::cleanup()
{
    // Only the window is torn down here, while its folder and recorder still exist. Those two are
    // replaced by the next init().
    m_form.reset();
}

// The row name doubles as the object name that controls() looks up, so a row has to be named
// exactly like its control. An empty text means two things: a line edit must be empty, and for
// Drive1 and Dir1 the text is not compared.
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
    // The geometry below is relative to the parent, so the container has to be right for the
    // figures to mean anything.
    QCOMPARE(widget->parentWidget()->objectName(), container);
    // There are 1440 twips to the inch, which is 15 to a pixel at 96 pixels an inch. Frame1 at
    // 120, 120 with 3615 by 2295 twips thus has to be at 8, 8 with 241 by 153 pixels. Every figure
    // in the table divides by 15 without remainder, so a new row should as well.
    QCOMPARE(widget->geometry(),
        QRect(twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15));
    QString shown;
    // Each kind of control keeps its caption or text in a different property, so the type decides
    // where to read it. A kind that is not listed leaves the string empty, as happens for the
    // drive and folder lists.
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
    // A default or auto-default button would be pressed by Enter while the focus is elsewhere,
    // which enter_pressesOnlyTheFocusedButton rules out by behaviour.
    if (auto *button = qobject_cast<QPushButton *>(widget)) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }
}

void WindowTest::window_isFixedWithCloseButtonOnly()
{
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Tandemlark"));
    // The size follows from the two frames: 8 pixels of margin, 241 of frame and 8 again give 257
    // across, and Frame2 begins at 168, is 233 high and leaves 8 below, which gives 409.
    QCOMPARE(m_form->size(), QSize(257, 409));
    // Equal minimum and maximum sizes are what makes the window impossible to resize, whatever the
    // window manager offers.
    QCOMPARE(m_form->minimumSize(), m_form->maximumSize());
    const Qt::WindowFlags flags = m_form->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(!m_form->windowIcon().isNull());
    QCOMPARE(m_form->font().pointSizeF(), 9.75);
}

// The expected list begins and ends with Get Mail, so ten presses of Tab have to visit ten
// different controls and come full circle. The read-only status boxes are part of the round.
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
        // The key goes to whatever has the focus at that moment. A control that kept Tab for
        // itself would show up twice in a row in the visited list.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
}

void WindowTest::focusStartsOnGetMail_andAltGPressesIt()
{
    auto *getMail = control<QPushButton>("cmdGetMail");
    auto *send = control<QPushButton>("cmdSend");
    // The window starts with pop.example.net as its host. With the loopback address, the download
    // that the key press starts ends on the refused port instead of looking up a name.
    control<QLineEdit>("txtHost")->setText(QStringLiteral("127.0.0.1"));
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    QCOMPARE(QApplication::focusWidget(), getMail);

    QSignalSpy getMailClicks(getMail, &QPushButton::clicked);
    QSignalSpy sendClicks(send, &QPushButton::clicked);
    // The focus is taken off the button first, so that the click can come only from the access key
    // and not from the button handling the key itself.
    control<QLineEdit>("txtUserName")->setFocus();
    QTest::keyClick(m_form.get(), Qt::Key_G, Qt::AltModifier);
    // Waited for, because a button pressed through its access key emits the click a short while
    // after the key event.
    QTRY_COMPARE(getMailClicks.size(), 1);
    // Send Mail has no access key.
    QTest::keyClick(m_form.get(), Qt::Key_S, Qt::AltModifier);
    QCOMPARE(sendClicks.size(), 0);
    QCOMPARE(getMailClicks.size(), 1);
    QVERIFY(!send->text().contains(u'&'));
}

// Each row gives the focused control, the key and the clicks expected on either button after a
// single press. Return and the keypad's Enter are different key codes in Qt, so a button that
// handles one need not handle the other; both are tried on both buttons.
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
    // A real keypad key carries this modifier, and a handler that looks at modifiers would treat
    // the bare key differently.
    const Qt::KeyboardModifiers modifiers
        = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), modifiers);
    QCOMPARE(getMail.size(), getMailClicks);
    QCOMPARE(send.size(), sendClicks);

    // A held key presses the button once, as a held Space does.
    QTest::keyPress(target, Qt::Key(key), modifiers);
    // The event is made by hand because its last argument marks it as an automatic repeat, which
    // QTest::keyPress does not offer. Press, repeat and release together must add one click to the
    // one already counted.
    QKeyEvent repeat(QEvent::KeyPress, key, modifiers, QString(), true);
    QApplication::sendEvent(target, &repeat);
    QTest::keyRelease(target, Qt::Key(key), modifiers);
    // The spies still hold the click from the first press, so a focused button has to stand at 2
    // and all others at 2 times 0.
    QCOMPARE(getMail.size(), 2 * getMailClicks);
    QCOMPARE(send.size(), 2 * sendClicks);
}

void WindowTest::password_showsOneStarPerCharacter()
{
    auto *password = control<QLineEdit>("txtPassword");
    password->setFocus();
    // Six characters are typed, so six stars have to show. The ampersand is among them because
    // captions give it a meaning of its own; in a password it has to remain an ordinary character.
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
        // Read-only must not mean out of reach: the user can still mark the text in order to copy
        // it.
        QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
}

void WindowTest::statusBox_typingChangesNeitherShownNorStoredText_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("action");
    for (const char *box : { "Text1", "Text3" }) {
        // Six ways of changing the text on two boxes give twelve rows, named such as "Text1
        // paste".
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
    // setText may leave the drawing for later, as the test with fast changes shows. updateDisplay
    // brings the shown text up to date now, so that it can be read and compared on the next lines.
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
    // Two steps to the right put the cursor after "25", so Backspace would have the 5 to take and
    // Delete the 0. At the very start Backspace would have nothing to remove and would pass
    // without proving anything.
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
        // The clipboard is filled first, as pasting from an empty one would change nothing even in
        // an editable box. In the same way Cut selects everything beforehand.
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        QTest::keyClick(status, Qt::Key_V, Qt::ControlModifier);
    } else if (action == u"cut") {
        QTest::keyClick(status, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(status, Qt::Key_X, Qt::ControlModifier);
    }
    // Both copies have to survive: the document that is drawn and the bytes that text() hands out.
    // They are kept apart, so one could change without the other.
    QCOMPARE(status->toPlainText(), shown);
    QCOMPARE(status->text(), stored);
}

void WindowTest::statusBox_setTextRaisesChangeEvenForTheSameText()
{
    StatusBox box;
    QSignalSpy changes(&box, &StatusBox::Change);
    box.setText("250 OK\r\n");
    box.setText("250 OK\r\n");
    // Change is raised inside setText, once a call, so the count is right without running the
    // event loop. The drawn text may come later and is therefore waited for below.
    QCOMPARE(changes.size(), 2);
    QCOMPARE(box.text(), QByteArray("250 OK\r\n"));
    QTRY_COMPARE(box.toPlainText(), QStringLiteral("250 OK\n"));
}

// A server's reply shows as its lines; what could forge or reorder them shows as an escape,
// while the text kept (and logged) is every byte as it came.
void WindowTest::statusBox_showsForeignControlsVisibly_data()
{
    // Pairs the bytes set with the characters that must be seen. A CR directly followed by LF ends
    // a line and shows as one line break; either byte alone shows as its control picture, found by
    // adding the byte to U+2400, so 0x0D gives U+240D.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("lines") << QByteArray("250-a\r\n250 b\r\n") << QStringLiteral("250-a\n250 b\n");
    QTest::newRow("bare CR and LF")
        << QByteArray("250 a\rb\nc\r\n") << QStringLiteral("250 a\u240db\u240ac\n");
    // The length is given because the literal holds a zero byte, at which a plain conversion would
    // stop. It counts 4 for "220 ", 1 for ESC, 3 for "[2J", 1 for the zero, 1 for DEL, 2 for the
    // UTF-8 form of U+009B and 2 for the line end: 14. Change it together with the text.
    QTest::newRow("C0, DEL and C1") << QByteArray("220 \x1b[2J\0\x7f\xc2\x9b\r\n", 14)
                                    << QStringLiteral("220 \u241b[2J\u2400\u2421<U+009B>\n");
    // The literal is split before "abc" on purpose. A hexadecimal escape takes every hex digit
    // that follows, so \xae directly before abc would be read as one number.
    QTest::newRow("bidirectional controls") << QByteArray("220 \xe2\x80\xae"
                                                          "abc\xe2\x81\xa9\xe2\x80\x8f\r\n")
                                            << QStringLiteral("220 <U+202E>abc<U+2069><U+200F>\n");
}

void WindowTest::statusBox_showsForeignControlsVisibly()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    StatusBox box;
    box.setText(text);
    box.updateDisplay();
    QCOMPARE(box.toPlainText(), shown);
    QCOMPARE(box.text(), text);
}

// Guards the two costs of a huge text: laying it out and copying it. Setting, updating and
// painting together must stay below 500 ms for a text of at least 20,971,520 bytes, which is 20
// shifted left by 20.
void WindowTest::statusBox_setOfTwentyMegabytesIsFast()
{
    StatusBox box;
    box.resize(150, 25);
    box.show();
    QByteArray big;
    // The space is taken in advance, so building the text does not move it again and again. The
    // clock starts only once the text is complete.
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
    // Three times the display limit and a marker at the end: the clipboard can hold END only if
    // copying takes the whole kept text and not just what the box displays.
    QByteArray big(StatusBox::displayLimit * 3, 'x');
    big += "END";
    box.setText(big);
    box.updateDisplay();
    box.selectAll();
    box.copy();
    QCOMPARE(QApplication::clipboard()->text(), QString::fromLatin1(big));

    // A second, short text shows that copying follows the present text and that nothing of the
    // long one is left over.
    box.setText("short reply");
    box.updateDisplay();
    box.selectAll();
    box.copy();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("short reply"));
}

// The expected beginning is deliberately short, since how much fits on the line depends on the
// font of the machine. An empty beginning matches anything, so for the empty text only the
// position of the line is really tested.
void WindowTest::statusBox_showsTheStartOfEachTextOnAFullFirstLine_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("begins"); // what the visible line starts with
    QTest::newRow("short") << QByteArray("+OK\r\n") << "+OK";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("long greeting")
        << QByteArray("+OK Dovecot ready. <1234.5678.90@mail.example.org> and more of it\r\n")
        << "+OK Dovecot ready.";
    // A word too long for the rest of the line goes on the same line, not alone below it.
    QTest::newRow("MAIL") << QByteArray("MAIL FROM:<someone.with.a.long.name@example.org>\r\n")
                          << "MAIL FROM:<";
    QTest::newRow("RCPT") << QByteArray("RCPT TO:<another.recipient@example.net>\r\n")
                          << "RCPT TO:<";
    QTest::newRow("CJK") << QByteArray(
        "USER J\xc3\xbcrgen \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1 "
        "\xe6\x97\xa5\xe6\x9c\xac \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\r\n")
                         << QString::fromUtf8("USER J\u00fcrgen");
    QTest::newRow("CJK only") << QByteArray("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3"
                                            "\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83"
                                            "\x88\xe3\x81\x8c\xe9\x95\xb7\xe3\x81\x84\xe8\xa1\x8c"
                                            "\xe3\x81\xa7\xe6\x8a\x98\xe3\x82\x8a\xe8"
                                            "\xbf\x94\xe3\x81\x99\r\n")
                              << QString::fromUtf8("\u65e5\u672c");
    QTest::newRow("mixed script") << QByteArray(
        "250 OK \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xce\xa9\xce\xbc\xce\xad"
        "\xce\xb3\xce\xb1 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8"
        "\xd8\xa7 \xe6\x97\xa5\xe6\x9c\xac\r\n")
                                  << "250 OK ";
    QTest::newRow("two lines") << QByteArray("250-first line\r\n250 second line\r\n")
                               << "250-first line";
}

// The box shows one line: it must be the first line of the text, wherever the box stood
// before, and hold as much of the text as fits. Also where a line is taller than the box, as
// with the fallback fonts of CJK text, which a larger font stands for here.
void WindowTest::statusBox_showsTheStartOfEachTextOnAFullFirstLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, begins);
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    for (const char *name : { "Text1", "Text3" }) {
        auto *box = control<StatusBox>(name);
        // The larger size, 9.75 times 1.7 or about 16.6 points, makes the line taller than it is
        // at the usual size, and the same text and position checks run for both.
        for (const qreal fontScale : { 1.0, 1.7 }) {
            QFont font = m_form->font();
            font.setPointSizeF(font.pointSizeF() * fontScale);
            box->setFont(font);
            const QString where = QStringLiteral("%1 at %2 pt").arg(name).arg(font.pointSizeF());
            // What came before: a long line of many scripts that wraps several times.
            box->setText(QByteArray("USER J\xc3\xbcrgen \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1 "
                                    "\xe6\x97\xa5\xe6\x9c\xac ")
                             .repeated(4));
            box->updateDisplay();
            // Lets pending layout and scrolling finish, so that the box really stands where the
            // long text left it before the next one is set. The second call below does the same
            // for the text under test.
            QCoreApplication::processEvents();
            box->setText(text);
            box->updateDisplay();
            QCoreApplication::processEvents();

            const QTextBlock first = box->document()->firstBlock();
            // Laid out only where in view.
            QVERIFY2(first.layout() && first.layout()->lineCount() >= 1, qPrintable(where));
            const QTextLine line = first.layout()->lineAt(0);
            // A block is a whole paragraph; its first line in the layout is what has room in the
            // box. The characters of that line are cut out of the paragraph by their start and
            // length.
            const QString shown = first.text().mid(line.textStart(), line.textLength());
            // In the larger font less of it fits; how much is checked below.
            QVERIFY2(shown.startsWith(begins) || (fontScale > 1 && begins.startsWith(shown)),
                qPrintable(where + QStringLiteral(": ") + shown));
            // The start of the text is in view, at the top, nothing above it.
            const QRect start = box->cursorRect(QTextCursor(box->document()));
            const QString place = QStringLiteral("%1: line at %2..%3, view %4 high")
                                      .arg(where)
                                      .arg(start.top())
                                      .arg(start.bottom())
                                      .arg(box->viewport()->height());
            // The rectangle is in viewport coordinates: a negative top would mean the box is
            // scrolled past the start, and one beyond the document margin that something stands
            // above it.
            QVERIFY2(start.top() >= 0 && start.top() <= box->document()->documentMargin(),
                qPrintable(place));
            // The lower edge can be checked only where line and margin fit the view at all. With
            // the tall font the line may be cut off below, and only its top is held to a place.
            if (line.height() + box->document()->documentMargin() <= box->viewport()->height())
                QVERIFY2(start.bottom() < box->viewport()->height(), qPrintable(place));
            // Full: where the line breaks inside its paragraph, the next character did not fit.
            const int lineEnd = line.textStart() + line.textLength();
            if (lineEnd < first.text().size()) {
                const QString next = first.text().mid(lineEnd, 1);
                // The difference is taken as an absolute value further down, because in text
                // written from right to left the position falls as the cursor goes on. Say the
                // line is 100 wide and the next character 8: with 95 used, 103 is too much and the
                // line is full; with 80 used, 88 would have fitted and the test fails.
                const qreal used = line.cursorToX(lineEnd) - line.cursorToX(line.textStart());
                const qreal nextWidth = QFontMetricsF(box->font()).horizontalAdvance(next);
                QVERIFY2(qAbs(used) + nextWidth > line.width(),
                    qPrintable(QStringLiteral("%1: \"%2\" uses %3 of %4, \"%5\" is %6 wide")
                                   .arg(where, shown)
                                   .arg(qAbs(used))
                                   .arg(line.width())
                                   .arg(next)
                                   .arg(nextWidth)));
            }
        }
        box->setFont(m_form->font());
    }
}

// Replies a round trip of 21 ms apart each raise Change (the log is fed from it), but the box
// is laid out and painted a few times a second, and the last text shows promptly.
void WindowTest::statusBox_fastChangesAreShownAFewTimesASecondAndTheLastPromptly()
{
    StatusBox box;
    box.resize(150, 25);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // A pause without changes, so that the first showing of the box is over and does not count as
    // one of the layouts below.
    QTest::qWait(300);
    QSignalSpy changes(&box, &StatusBox::Change);
    int laidOut = 0;
    // The box counts as laid out whenever its document is replaced, which QPlainTextEdit reports
    // by textChanged. That is another signal than Change, which comes with each setText.
    connect(&box, &QPlainTextEdit::textChanged, &box, [&laidOut] { ++laidOut; });
    constexpr int replies = 48;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < replies; ++i) {
        box.setText("250 reply " + QByteArray::number(i) + "\r\n");
        // Waiting runs the event loop, which gives the box the chance to draw after every reply.
        // Without it, all 48 texts would be set before anything could be shown.
        QTest::qWait(21);
    }
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(changes.size(), replies);
    // Allows one layout for each 100 ms and two more. The loop lasts at least 48 times 21 ms, or
    // 1008 ms, so about 12 layouts are accepted where one for each text would be 48. The limit
    // grows with the time really taken, so a slow machine does not fail it.
    QVERIFY2(laidOut <= elapsed / 100 + 2,
        qPrintable(QStringLiteral("%1 layouts in %2 ms").arg(laidOut).arg(elapsed)));
    QVERIFY(laidOut >= 2); // it did show the texts as they came, not only the last
    // The last text must arrive even though no further change follows to push it through, and
    // within half a second.
    QTRY_COMPARE_WITH_TIMEOUT(box.toPlainText(), QStringLiteral("250 reply 47\n"), 500);

    // At rest a single new text shows within a frame or so.
    QTest::qWait(400);
    box.setText("221 bye\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(box.toPlainText(), QStringLiteral("221 bye\n"), 200);
    QCOMPARE(box.text(), QByteArray("221 bye\r\n"));
}

// The box shows its first line; of the next, cut off by the lower edge, nothing is drawn.
void WindowTest::statusBox_drawsNothingOfTheLineBelow()
{
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    for (const char *name : { "Text1", "Text3" }) {
        auto *box = control<StatusBox>(name);
        box->setText(
            "MAIL FROM:<someone.with.a.long.name@example.org> and MAIL FROM:<another>\r\n");
        box->updateDisplay();
        QCoreApplication::processEvents();
        // The text has to wrap, or there would be no second line that could be drawn and the pixel
        // count would prove nothing.
        QVERIFY(box->document()->firstBlock().layout()->lineCount() >= 2);
        const QImage shown = box->viewport()->grab().toImage();
        const QColor base = box->viewport()->palette().color(box->viewport()->backgroundRole());
        // The first pixel row under the first line: bottom() is the last row that still belongs to
        // it.
        const int below = box->cursorRect(QTextCursor(box->document())).bottom() + 1;
        // At least one row must be left below the line, otherwise the loop would look at no pixel
        // and pass.
        QVERIFY2(below < shown.height(), name);
        int inked = 0;
        for (int y = below; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x)
                inked += shown.pixelColor(x, y) != base;
        }
        QVERIFY2(inked == 0,
            qPrintable(
                QStringLiteral("%1: %2 pixels drawn below the first line").arg(name).arg(inked)));
    }
}

namespace {

// Every interface below root, depth first.
void collectAccessible(QAccessibleInterface *root, QList<QAccessibleInterface *> &into)
{
    // The root itself comes first, then each child with all that lies below it. Children that are
    // reported but return null are left out.
    into.push_back(root);
    for (int i = 0; i < root->childCount(); ++i) {
        if (QAccessibleInterface *child = root->child(i))
            collectAccessible(child, into);
    }
}

// Looks through the whole accessible tree for the control with the given object name, which is not
// the name a screen reader says. Null means that it was not found or that it was reached more than
// once; callers treat both as a failure.
QAccessibleInterface *accessibleNamed(QWidget *window, const QString &objectName)
{
    QList<QAccessibleInterface *> all;
    collectAccessible(QAccessible::queryAccessibleInterface(window), all);
    QAccessibleInterface *found = nullptr;
    for (QAccessibleInterface *iface : all) {
        // Some nodes, such as the entries of a list, have no QObject behind them, so the pointer
        // is tested before its name is read.
        if (iface->object() && iface->object()->objectName() == objectName) {
            if (found)
                return nullptr; // reached twice: the tree is wrong
            found = iface;
        }
    }
    return found;
}

} // namespace

void WindowTest::accessibleTree_namesEveryControlAsItsLabelSays()
{
    // The name a screen reader says for each control, and its role.
    const struct {
        const char *control;
        QAccessible::Role role;
        const char *name;
    } expected[] = {
        { "Frame1", QAccessible::Grouping, "Download Mail" },
        { "Label1", QAccessible::StaticText, "POP Server:" },
        { "txtHost", QAccessible::EditableText, "POP Server:" },
        { "Label2", QAccessible::StaticText, "Username:" },
        { "txtUserName", QAccessible::EditableText, "Username:" },
        { "Label3", QAccessible::StaticText, "Password:" },
        { "txtPassword", QAccessible::EditableText, "Password:" },
        { "Text1", QAccessible::EditableText, "POP status" },
        { "cmdGetMail", QAccessible::Button, "Get Mail" },
        { "Frame2", QAccessible::Grouping, "Send Mail" },
        { "Label4", QAccessible::StaticText, "SMTP Server:" },
        { "txtSmtp", QAccessible::EditableText, "SMTP Server:" },
        { "Label5", QAccessible::StaticText, "Outbox Folder:" },
        { "Drive1", QAccessible::ComboBox, "Drive" },
        { "Dir1", QAccessible::List, "Outbox folder" },
        { "Text3", QAccessible::EditableText, "SMTP status" },
        { "cmdSend", QAccessible::Button, "Send Mail" },
    };
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(m_form.get());
    QVERIFY(window);
    QCOMPARE(window->text(QAccessible::Name), QStringLiteral("Tandemlark"));
    QStringList names;
    // Each control is checked for identity, role and name first; then come the checks that apply
    // only to some kinds: the drop-down list, the text boxes and the boxes with a description. The
    // names of the controls that can be operated are collected for the uniqueness check after the
    // loop.
    for (const auto &control : expected) {
        const QString objectName = QLatin1String(control.control);
        QAccessibleInterface *iface = accessibleNamed(m_form.get(), objectName);
        QVERIFY2(iface, control.control);
        QCOMPARE(iface->object(), m_form->findChild<QObject *>(objectName));
        QCOMPARE(iface->role(), control.role);
        auto *widget = qobject_cast<QWidget *>(iface->object());
        QCOMPARE(iface->text(QAccessible::Name), QString::fromUtf8(control.name));
        if (control.role == QAccessible::ComboBox) {
            // The drop-down list says what it is by its name and what it shows by its value.
            auto *drives = qobject_cast<DrivePicker *>(widget);
            QVERIFY(drives);
            // Puts the list on a known entry. The root is the one volume that every machine has,
            // so name and value can be compared with fixed texts.
            drives->showVolumeOf(QStringLiteral("/"));
            QCOMPARE(drives->currentText(), QStringLiteral("/"));
            QCOMPARE(iface->text(QAccessible::Value), QStringLiteral("/"));
            // Its entries stay readable, and the list opens from the screen reader.
            QCOMPARE(iface->childCount(), 1);
            QCOMPARE(iface->child(0)->object(), drives->view());
            QAccessibleActionInterface *actions = iface->actionInterface();
            QVERIFY(actions);
            QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
            actions->doAction(QAccessibleActionInterface::showMenuAction());
            QTRY_VERIFY(drives->view()->isVisible());
            QVERIFY(iface->state().expanded);
            // Closed again before the loop goes on, as an open pop-up would stay over the window
            // while the remaining controls are examined.
            drives->hidePopup();
            QTRY_VERIFY(!drives->view()->isVisible());
        }
        const QAccessible::State state = iface->state();
        const bool textBox = control.role == QAccessible::EditableText;
        // The two status boxes are the names that begin with a capital "Text"; the boxes for
        // typing begin with "txt". The comparison is case-sensitive and relies on that. The prefix
        // "D" further down picks Drive1 and Dir1 in the same manner.
        const bool statusBox = objectName.startsWith(u"Text");
        if (textBox) {
            QCOMPARE(bool(state.readOnly), statusBox);
            QCOMPARE(bool(state.multiLine), statusBox);
        }
        QCOMPARE(bool(state.passwordEdit), objectName == u"txtPassword");
        if (textBox && !statusBox) {
            // The label is related to its box, as a buddy is.
            QAccessibleInterface *label = nullptr;
            // The relation may name more than one object, so the static text is searched for among
            // them. Its text has to equal the name of the box it describes.
            for (const auto &[other, relation] : iface->relations(QAccessible::Label)) {
                if (other->role() == QAccessible::StaticText) // beside the frame around it
                    label = other;
            }
            QVERIFY2(label && label->role() == QAccessible::StaticText, control.control);
            QCOMPARE(label->text(QAccessible::Name), QString::fromUtf8(control.name));
        }
        if (statusBox || objectName.startsWith(u"D"))
            QVERIFY2(!iface->text(QAccessible::Description).isEmpty(), control.control);
        // Labels and frames are left out because they share names with the controls they describe:
        // "Username:" is both a label and a box, and "Send Mail" both a frame and a button.
        if (control.role != QAccessible::StaticText && control.role != QAccessible::Grouping)
            names << iface->text(QAccessible::Name);
    }
    // Every box, list and button can be told apart by its name.
    for (const auto &control : expected) {
        if (control.role != QAccessible::StaticText && control.role != QAccessible::Grouping)
            QCOMPARE(names.count(QString::fromUtf8(control.name)), 1);
    }
    // The access key has to be announced too. It is compared in the platform's own spelling, as
    // the words for the keys differ between systems.
    QCOMPARE(accessibleNamed(m_form.get(), QStringLiteral("cmdGetMail"))
                 ->actionInterface()
                 ->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
        QStringList { QKeySequence(Qt::ALT | Qt::Key_G).toString(QKeySequence::NativeText) });
}

void WindowTest::accessibleTree_folderEntriesByNameWithTheOpenOneMarked()
{
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkpath(QStringLiteral("outbox/deeper")));
    QVERIFY(QDir(top.path()).mkdir(QStringLiteral("Archive")));
    const QString outbox = top.filePath(QStringLiteral("outbox"));
    auto *dir = control<FolderPicker>("Dir1");
    // setPath returns an error when the folder cannot be read and nothing otherwise, so the
    // negation means success. It is used that way throughout the tests.
    QVERIFY(!dir->setPath(outbox));
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(dir);
    QVERIFY(list);
    QStringList names;
    QStringList selected;
    QStringList openMarked;
    // One pass gathers the names in order, the selected entries and those described as the open
    // folder. As these are lists, a second selected or marked entry would make the comparison fail
    // as well.
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *entry = list->child(i);
        QVERIFY(entry);
        QCOMPARE(entry->role(), QAccessible::ListItem);
        names << entry->text(QAccessible::Name);
        if (entry->state().selected)
            selected << entry->text(QAccessible::Name);
        if (entry->text(QAccessible::Description).contains(QLatin1String("open folder")))
            openMarked << entry->text(QAccessible::Name);
    }
    QStringList expected = { QStringLiteral("/") };
    // The list shows the way to the open folder and then its subfolders. For /tmp/x/outbox the
    // names are "/", "tmp", "x", "outbox" and "deeper". Archive lies beside the open folder, not
    // in it, and so must not appear.
    expected += outbox.split(u'/', Qt::SkipEmptyParts);
    expected << QStringLiteral("deeper");
    QCOMPARE(names, expected);
    QCOMPARE(selected, QStringList { QStringLiteral("outbox") });
    QCOMPARE(openMarked, QStringList { QStringLiteral("outbox") });
    // Each entry says how deep it lies.
    QVERIFY(list->child(0)->text(QAccessible::Description).contains(QLatin1String("level 1")));
    // Level 1 is the root, and each row of this list lies one level below the row before it, so
    // the last level equals the number of rows: 5 in the example of /tmp/x/outbox with "deeper" in
    // it.
    QVERIFY(list->child(list->childCount() - 1)
                ->text(QAccessible::Description)
                .contains(QStringLiteral("level %1").arg(expected.size())));
}

void WindowTest::altWithLetterOrDigit_typesNothing_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("modifiers");
    const int alt = Qt::AltModifier;
    const int altShift = Qt::AltModifier | Qt::ShiftModifier;
    for (const char *box :
        { "txtHost", "txtUserName", "txtPassword", "txtSmtp", "Dir1", "Drive1" }) {
        QTest::addRow("%s Alt+S", box) << box << int(Qt::Key_S) << "s" << alt;
        QTest::addRow("%s Alt+1", box) << box << int(Qt::Key_1) << "1" << alt;
        QTest::addRow("%s Alt+Shift+D", box) << box << int(Qt::Key_D) << "D" << altShift;
        // A letter outside ASCII is included because it takes the text of the key event, not only
        // the key code, to be typed.
        QTest::addRow("%s Alt+\u00e4", box)
            << box << int(Qt::Key_Adiaeresis) << QString::fromUtf8("\u00e4") << alt;
    }
}

// Alt with a letter or digit that is no access key does nothing, wherever the focus is; Alt+G
// still presses Get Mail and leaves the box as it was.
void WindowTest::altWithLetterOrDigit_typesNothing()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(QString, text);
    QFETCH(int, modifiers);
    control<QLineEdit>("txtHost")->setText(QStringLiteral("127.0.0.1"));
    control<QLineEdit>("txtSmtp")->setText(QStringLiteral("smtp://127.0.0.1:2591"));
    control<QLineEdit>("txtPassword")->setText(QStringLiteral("secret"));
    QTemporaryDir top;
    // The folder names begin with the characters that the rows press, 1, D and s. If Alt were
    // ignored, the search by typing in the list would move to one of them and the current row
    // would change.
    for (const char *sub : { "1st", "Drafts", "sent" })
        QVERIFY(QDir(top.path()).mkdir(QLatin1String(sub)));
    auto *dir = control<FolderPicker>("Dir1");
    QVERIFY(!dir->setPath(top.path()));
    auto *drive = control<DrivePicker>("Drive1");
    for (const char *volume : { "1", "Drive", "sdcard" })
        drive->addItem(top.filePath(QLatin1String(volume)), top.filePath(QLatin1String(volume)));

    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    QWidget *target = m_form->findChild<QWidget *>(focus);
    QVERIFY(target);
    target->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), target);
    const auto textOf = [this](const char *name) { return control<QLineEdit>(name)->text(); };
    const QStringList before
        = { textOf("txtHost"), textOf("txtUserName"), textOf("txtPassword"), textOf("txtSmtp") };
    // The rows and spies are taken after all of the setup, so changes made by the setup itself do
    // not count.
    const int dirRow = dir->currentRow();
    const int driveIndex = drive->currentIndex();
    QSignalSpy driveChanges(drive, &DrivePicker::Change);
    QSignalSpy dirChanges(dir, &FolderPicker::Change);
    QSignalSpy getMail(control<QPushButton>("cmdGetMail"), &QPushButton::clicked);

    // The text is passed along with the key, so the event carries the very character that a text
    // box would insert, also for the letter with the umlaut. keyClick offers no way to set it.
    QTest::sendKeyEvent(QTest::Click, target, Qt::Key(key), text, Qt::KeyboardModifiers(modifiers));
    const QStringList after
        = { textOf("txtHost"), textOf("txtUserName"), textOf("txtPassword"), textOf("txtSmtp") };
    QCOMPARE(after, before);
    QCOMPARE(dir->currentRow(), dirRow);
    QCOMPARE(drive->currentIndex(), driveIndex);
    QCOMPARE(driveChanges.size(), 0);
    QCOMPARE(dirChanges.size(), 0);
    QCOMPARE(getMail.size(), 0);
    QCOMPARE(QApplication::focusWidget(), target);

    QTest::keyClick(target, Qt::Key_G, Qt::AltModifier);
    QTRY_COMPARE(getMail.size(), 1); // an access key presses its button after a short flash
    const QStringList afterG
        = { textOf("txtHost"), textOf("txtUserName"), textOf("txtPassword"), textOf("txtSmtp") };
    QCOMPARE(afterG, before);
    QCOMPARE(dir->currentRow(), dirRow);
}

// A silent POP3 server: it takes the connection and says nothing until told to hang up.
namespace {
class SilentServer {
public:
    // Connections are accepted and kept, but nothing is written, so a POP3 client stays waiting
    // for the greeting that should come first.
    SilentServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *next = m_server.nextPendingConnection())
                m_clients.push_back(next);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    // The list only grows, so this counts every connection taken so far, closed ones included.
    int connections() const { return int(m_clients.size()); }
    void hangUp()
    {
        for (QTcpSocket *client : std::as_const(m_clients))
            client->disconnectFromHost();
    }

private:
    QTcpServer m_server;
    QList<QTcpSocket *> m_clients; // owned by the server
};

// Qt keeps a stack of override cursors and returns null when it is empty, so that is tested before
// the shape is read. It answers false both for no override and for one of another shape.
bool busyCursorShown()
{
    return QApplication::overrideCursor()
        && QApplication::overrideCursor()->shape() == Qt::BusyCursor;
}
} // namespace

void WindowTest::busyCursor_fromTheClickToTheSessionsEnd()
{
    QTemporaryDir outbox;
    touch(outbox.filePath(QStringLiteral("a1.eml")), outboxFile("a1@a"));
    HoldingSmtpServer smtp(1);
    SilentServer pop;
    // Declared after the servers and therefore destroyed before them, so no window is left that
    // talks to a server already gone.
    TestWindow window(pop.port(), smtp.port());
    window.form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(window.form.get()));
    QVERIFY(window.chooseOutbox(outbox.path()));
    window.control<QLineEdit>("txtHost")->setText(QStringLiteral("127.0.0.1"));
    QVERIFY(!QApplication::overrideCursor());

    // From the click on, before anything has come back.
    window.clickSendMail();
    // No event has been processed since the click, so the cursor must have been set by the click
    // handler itself and not by the first answer from the server.
    QVERIFY(busyCursorShown());
    // The status box keeps its own texts: the cursor is the only sign added.
    QCOMPARE(window.control<StatusBox>("Text3")->text(), QByteArray("SMTP Status"));
    QTRY_VERIFY_WITH_TIMEOUT(smtp.isHolding(), 10000);
    QVERIFY(busyCursorShown());
    smtp.release();
    QVERIFY(window.waitForSmtp(10000));
    // Waited for briefly, because the cursor may be taken back a moment after the session has
    // reported its end.
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::overrideCursor(), 1000);
    QVERIFY(window.boxes.boxes.isEmpty());
    QCOMPARE(window.control<StatusBox>("Text3")->text(), QByteArray("221 bye\r\n"));

    // A download that waits for a greeting is busy all the while.
    window.clickGetMail();
    QVERIFY(busyCursorShown());
    // The connection is up and the server is silent: from here on only the missing greeting keeps
    // the session open. The pause that follows shows that the cursor does not go back by itself in
    // the meantime.
    QTRY_COMPARE_WITH_TIMEOUT(pop.connections(), 1, 10000);
    QTest::qWait(100);
    QVERIFY(busyCursorShown());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    // Closing without a greeting ends the download as an error, which accounts for the one box
    // expected below.
    pop.hangUp();
    QVERIFY(window.waitForPop3(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::overrideCursor(), 1000);
    QCOMPARE(window.boxes.boxes.size(), 1); // the broken connection
    QVERIFY(window.boxes.boxes[0].text.startsWith(QLatin1String("Winsock Error")));
}

// A box is for reading with the usual pointer; once it is closed, a session that still runs
// shows the busy cursor again.
void WindowTest::busyCursor_givesWayToTheSessionsBox()
{
    QTemporaryDir outbox;
    touch(outbox.filePath(QStringLiteral("a1.eml")), outboxFile("a1@a"));
    HoldingSmtpServer smtp(1);
    TestWindow window(refusedPort(), smtp.port());
    window.form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(window.form.get()));
    QVERIFY(window.chooseOutbox(outbox.path()));
    window.control<QLineEdit>("txtHost")->setText(QStringLiteral("127.0.0.1"));
    QList<bool> busyWhileBoxOpen;
    // Notes for each box, while it is open, whether any override cursor is set. The length of the
    // list also tells the test how many boxes have been opened so far.
    window.modalBoxes.whenOpen
        = [&busyWhileBoxOpen] { busyWhileBoxOpen << (QApplication::overrideCursor() != nullptr); };
    window.modalBoxes.openMs = 50;

    window.clickSendMail();
    QTRY_VERIFY_WITH_TIMEOUT(smtp.isHolding(), 10000);
    // Get Mail to a port that refuses: its box opens while the send still runs.
    window.clickGetMail();
    QVERIFY(busyCursorShown());
    QTRY_COMPARE_WITH_TIMEOUT(busyWhileBoxOpen.size(), 1, 10000);
    QCOMPARE(busyWhileBoxOpen, QList<bool> { false });
    QTRY_COMPARE(window.modalBoxes.openNow, 0);
    // The box has closed and one session is left, so the busy cursor has to come back. A plain
    // switch that the first finished session turned off would fail here.
    QVERIFY(busyCursorShown()); // the send goes on
    smtp.release();
    QVERIFY(window.waitForSmtp(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::overrideCursor(), 1000);
    QCOMPARE(window.boxes.boxes.size(), 1);

    // The last box of a session: the usual pointer while it is open, and after it.
    window.control<QLineEdit>("txtSmtp")->setText(
        QStringLiteral("smtp://127.0.0.1:%1").arg(refusedPort()));
    window.clickSendMail();
    QTRY_COMPARE_WITH_TIMEOUT(busyWhileBoxOpen.size(), 2, 10000);
    QCOMPARE(busyWhileBoxOpen.last(), false);
    QTRY_COMPARE(window.modalBoxes.openNow, 0);
    // Checked without waiting: no other session is running this time, so nothing may put the busy
    // cursor back once the box is closed.
    QVERIFY(!QApplication::overrideCursor());
}

void WindowTest::load_showsPopStatusAndWritesTheWelcomeFile()
{
    QCOMPARE(control<StatusBox>("Text1")->text(), QByteArray("POP Status"));
    QFile about(m_form->inbox().InboxPath(QStringLiteral("about.eml")));
    QVERIFY(about.open(QIODevice::ReadOnly));
    // The file on disk is the welcome text with one more line end after it.
    QCOMPARE(about.readAll(), welcomeMessage(m_form->inbox()) + "\r\n");
    QVERIFY(m_boxes->boxes.isEmpty());
}

// Fills a folder with one example of everything that could be mistaken for a mail file and checks
// what is left. Endings are compared without regard to case, hidden names and other endings are
// skipped, and a link counts as what it points to.
void WindowTest::listing_takesOnlyOutboxFiles()
{
    QTemporaryDir outbox;
    for (const char *name :
        { "b.Txt", "a.EML", "c.eml.bak", "d.text", ".e.eml", "C.eml", "ab.txt" })
        touch(outbox.filePath(QLatin1String(name)));
    // The name would pass; being a folder is what must keep it out. The dangling link, the pipe
    // and the socket below test the same thing for other kinds of entry.
    QVERIFY(QDir(outbox.path()).mkdir(QStringLiteral("f.eml")));
    QVERIFY(QFile::link(
        outbox.filePath(QStringLiteral("a.EML")), outbox.filePath(QStringLiteral("link.eml"))));
    QVERIFY(QFile::link(outbox.filePath(QStringLiteral("nowhere")),
        outbox.filePath(QStringLiteral("dangling.eml"))));
    QCOMPARE(
        ::mkfifo(QFile::encodeName(outbox.filePath(QStringLiteral("pipe.eml"))).constData(), 0600),
        0);
    // Binding a local socket to a path creates an entry of the socket kind in the folder, which
    // cannot be made with QFile. The descriptor is closed only after the listing has been read;
    // the entry itself goes with the temporary folder.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray socketPath = QFile::encodeName(outbox.filePath(QStringLiteral("sock.txt")));
    qstrncpy(address.sun_path, socketPath.constData(), sizeof(address.sun_path));
    QCOMPARE(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    ::close(sock);
    // The order ignores case: "C.eml" comes after "b.Txt", where a plain comparison of bytes would
    // put all capitals first. "link.eml" is in because it leads to a regular file.
    QCOMPARE(entries(listing), QStringList({ "a.EML", "ab.txt", "b.Txt", "C.eml", "link.eml" }));
    QCOMPARE(listing.count(), qint16(5));
    QCOMPARE(listing.path(), outbox.path());
    // A number past the end gives an empty string instead of an error.
    QVERIFY(listing.entry(99).isEmpty());

    QTemporaryDir empty;
    // A folder without mail is read successfully and has no entries, which is different from a
    // folder that cannot be read. The five entries of the folder before it must be gone.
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
    // The second file is on disk but not yet in the listing, which stays as it was read. Setting
    // the same path once more is enough to read it anew; it must not be skipped because the path
    // has not changed.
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
    // A failed change has to be all or nothing: the path and the entries must both be the earlier
    // ones afterwards, so that they still belong together.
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
    // The root already ends in a slash, so the file name follows it directly; any other folder
    // needs one in between. The last row gives a folder with a slash at its end and still expects
    // just one.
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

    // The number of folders between the root and the open one. For /tmp/ab it is 2: rows 0 to 2
    // are "/", "tmp" and "ab", the open folder is row 2, and the subfolders begin at row 3. With
    // Archive and outbox, that makes 5 rows. The hidden folder and the file are not listed.
    const int depth = int(top.path().split(u'/', Qt::SkipEmptyParts).size());
    QCOMPARE(picker.count(), depth + 1 + 2);
    QCOMPARE(picker.item(0)->text(), QStringLiteral("/"));
    QCOMPARE(picker.currentRow(), depth);
    QCOMPARE(picker.item(depth + 1)->text().trimmed(), QStringLiteral("Archive"));
    QCOMPARE(picker.item(depth + 2)->text().trimmed(), QStringLiteral("outbox"));

    // Opening a row takes the same way as setPath, so it raises Change once and refills the list.
    // Row numbers from before are then out of date, except 0, which is the root in every list.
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
    // The spies are made after the first setPath, so that its own Change is not counted.
    QSignalSpy changes(&picker, &FolderPicker::Change);
    QSignalSpy failures(&picker, &FolderPicker::failed);
    const int rows = picker.count();
    QVERIFY(QDir(top.filePath(QStringLiteral("doomed"))).removeRecursively());
    // The only subfolder is the last row. It is still listed although it is gone from the disk,
    // since the list was read before the removal. Opening it has to report a failure and leave the
    // path alone.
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

// The window starts at the working folder: the folder list shows its subfolders and the outbox
// lists its outbox files, both read in one pass that lists each as its own reading would.
void WindowTest::startup_foldersAndOutboxOfTheWorkingFolderFromOneReading()
{
    QTemporaryDir work;
    const QDir folder(work.path());
    // Among the folders is one named "c.eml". It has to appear with the folders and not with the
    // mail files: the kind of an entry decides first, the name only after that.
    for (const char *sub : { "b", "A", ".hidden", "c.eml" })
        QVERIFY(folder.mkdir(QLatin1String(sub)));
    for (const char *name : { "x.eml", "Y.TXT", "z.doc", ".h.eml" })
        touch(folder.filePath(QLatin1String(name)));
    QVERIFY(QFile::link(folder.filePath("x.eml"), folder.filePath("link.eml")));
    QVERIFY(QFile::link(folder.filePath("b"), folder.filePath("linked folder")));
    QVERIFY(QFile::link(folder.filePath("gone"), folder.filePath("dangling.eml")));
    QCOMPARE(::mkfifo(QFile::encodeName(folder.filePath("pipe.eml")).constData(), 0600), 0);
    // The single reading is compared with two separate ones, for folders and for files, in names,
    // in order and in the file names on disk. The literal lists beside them keep all three from
    // being wrong in the same way.
    const FolderContents contents = FolderContents::read(work.path(), OutboxListing::isOutboxName);
    const FolderListing folders = FolderListing::read(
        work.path(), FolderListing::Kind::Folders, [](const QString &) { return true; });
    const FolderListing files = FolderListing::read(
        work.path(), FolderListing::Kind::RegularFiles, OutboxListing::isOutboxName);
    QCOMPARE(contents.folders.names, QStringList({ "A", "b", "c.eml", "linked folder" }));
    QCOMPARE(contents.folders.names, folders.names);
    QCOMPARE(contents.folders.fileNames, folders.fileNames);
    QCOMPARE(contents.files.names, QStringList({ "link.eml", "x.eml", "Y.TXT" }));
    QCOMPARE(contents.files.names, files.names);
    QCOMPARE(contents.files.fileNames, files.fileNames);
    QVERIFY(!contents.folders.error && !contents.files.error);
    const FolderContents missing
        = FolderContents::read(folder.filePath("none"), OutboxListing::isOutboxName);
    // One reading serves both lists, so a folder that is missing has to be reported in both.
    QVERIFY(missing.folders.error && missing.files.error);

    const QString before = QDir::currentPath();
    // The working folder belongs to the whole process, so it has to be put back even if a check
    // below returns early; other tests would otherwise start in a folder that no longer exists.
    // Being declared after the temporary folder, the guard also runs before that folder is
    // removed.
    const auto back = qScopeGuard([&before] { QDir::setCurrent(before); });
    QVERIFY(QDir::setCurrent(work.path()));
    // A new window has to be made, as it looks at the working folder when it is constructed. The
    // old one is dropped first because init() replaces the recorder and the folder it refers to.
    m_form.reset();
    init();
    const auto *dir = control<FolderPicker>("Dir1");
    QCOMPARE(dir->path(), work.path());
    QStringList shown;
    // The four subfolders are the last rows; those before them are the way down from the root,
    // which depends on where temporary folders lie.
    for (int row = dir->count() - 4; row < dir->count(); ++row)
        shown.push_back(dir->item(row)->text());
    QCOMPARE(shown, contents.folders.names);
    QCOMPARE(m_form->outboxListing().path(), work.path());
    QCOMPARE(entries(m_form->outboxListing()), contents.files.names);
    // The path names the link itself and not its target, in the bytes of the file system's
    // encoding.
    QCOMPARE(m_form->outboxListing().entryPath(0), QFile::encodeName(folder.filePath("link.eml")));
}

// The mount table is read once, by the picker itself: what it lists is what Qt's list of
// volumes gives (each volume that holds anything), the root first, the rest in order.
void WindowTest::drivePicker_listsTheVolumesQtLists()
{
    QStringList expected;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        // The root is left out here and put in front after sorting, so it stays first in any
        // order. A place that is mounted over more than once appears once.
        if (volume.isValid() && volume.rootPath() != u"/" && !expected.contains(volume.rootPath()))
            expected.push_back(volume.rootPath());
    }
    expected.sort();
    expected.prepend(QStringLiteral("/"));
    DrivePicker drives;
    QStringList listed;
    for (int index = 0; index < drives.count(); ++index)
        listed.push_back(drives.itemData(index).toString());
    QCOMPARE(listed, expected);
}

// Each row is a table in the format Linux uses for mountinfo, and the mount points expected from
// it. The fifth field is the mount point; a lone dash separates the leading fields from the file
// system type, device and options. A normal root line opens most tables, so that each shows that
// one odd line does not disturb the others.
void WindowTest::drivePicker_mountTableLines_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QStringList>("mountPoints");
    const QByteArray root = "32 2 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
    QTest::newRow("root") << root << QStringList { "/" };
    // Between the options and the dash may be any number of further fields, here two, so the type
    // cannot be found by counting from the left.
    QTest::newRow("optional fields before the separator")
        << root + "40 32 8:1 / /media/usb rw shared:5 master:2 - vfat /dev/sdb1 rw\n"
        << QStringList { "/", "/media/usb" };
    // The doubled backslashes put a single one into the table. It is followed by the character's
    // octal code: 040 is a space, 011 a tab and 134 a backslash, so /mnt/my\040disk turns into
    // "/mnt/my disk".
    QTest::newRow("escaped space, tab and backslash")
        << root + "41 32 8:2 / /mnt/my\\040disk\\011x\\134y rw - ext4 /dev/sdc1 rw\n"
        << QStringList { "/", QStringLiteral("/mnt/my disk\tx\\y") };
    // Excluding a system folder has to stop at a whole path component: /dev and /sys/fs/cgroup go,
    // but /devices and /system, which merely begin with the same letters, stay.
    QTest::newRow("the system's own trees") << root
            + "26 32 0:24 / /proc rw - proc proc rw\n27 32 0:25 / /sys rw - sysfs sysfs rw\n"
              "28 32 0:9 / /dev rw - devtmpfs devtmpfs rw\n"
              "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
              "37 32 0:33 / /var/run/user rw - tmpfs tmpfs rw\n"
              "38 32 0:34 / /var/lock rw - tmpfs tmpfs rw\n"
              "39 32 0:35 / /devices rw - ext4 /dev/vdb rw\n"
              "42 32 0:36 / /system rw - ext4 /dev/vdc rw\n"
                                            << QStringList { "/", "/devices", "/system" };
    QTest::newRow("rootfs left out")
        << "1 0 0:1 / / rw - rootfs rootfs rw\n" + root << QStringList { "/" };
    QTest::newRow("mounted twice, listed once") << root
            + "43 32 0:37 / /srv rw - ext4 /dev/vdd rw\n44 43 0:38 / /srv rw - ext4 /dev/vde rw\n"
                                                << QStringList { "/", "/srv" };
    // The first line has no dash and so no type, the second is empty. Both are passed over, and
    // the good line before them still counts.
    QTest::newRow("a torn or empty line") << root + "45 32 0:39 / /half rw\n\n"
                                          << QStringList { "/" };
}

void WindowTest::drivePicker_mountTableLines()
{
    QFETCH(QByteArray, table);
    QFETCH(QStringList, mountPoints);
    // The parser takes the table as an argument, so it is tested on fixed text and does not depend
    // on what is mounted on the machine.
    QCOMPARE(DrivePicker::userMountPoints(table), mountPoints);
}

void WindowTest::choosingAFolderMovesTheOutbox()
{
    QTemporaryDir outbox;
    touch(outbox.filePath(QStringLiteral("x.eml")));
    auto *dir = control<FolderPicker>("Dir1");
    // Only the folder list is told of the new path. That the outbox follows shows that the window
    // is connected to its Change.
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
    // The entry has the path both as its text and as its data, as a mounted volume would. Being
    // added last, it is also the last in the list, which is where it is picked below.
    drive->addItem(volume.path(), volume.path());
    if (volumeGone)
        QVERIFY(volume.remove());

    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QSignalSpy dirChanges(dir, &FolderPicker::Change);
    // Done with the keyboard in the opened list, so the whole chain runs: the drive list raises
    // Change, the window sets the folder list, and that in turn moves the outbox.
    pickFromDropDown(drive, drive->count() - 1);

    // The drive list stays on the entry picked, even when its folder cannot be read. Only the
    // folder list and the outbox keep their earlier places.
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
    // The folder list must not raise Change for a failed move, as the window would then read the
    // outbox again for a folder that was not opened.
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
    // Moves from the volume's starting folder into a subfolder, so that the outbox has a place
    // that could be lost.
    dir->openRow(dir->count() - 1);
    const QString outbox = top.filePath(QStringLiteral("outbox"));
    QCOMPARE(m_form->outboxListing().path(), outbox);

    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    auto *drive = control<DrivePicker>("Drive1");
    QSignalSpy driveChanges(drive, &DrivePicker::Change);
    const int shown = drive->currentIndex();
    // If picking the shown entry counted as a change, the window would go to that drive's folder
    // and the outbox chosen below it would be lost. So neither the index, the folder nor the
    // signal count may move.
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
    // Subfolders follow the open folder, and there is only one, so the last row is the removed
    // folder. Making it current does not open it; the Return key does.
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
    // It gets a subfolder and a mail file, so both readings would have had something to show, had
    // the folder stayed.
    const QString doomed = top.filePath(QStringLiteral("doomed"));
    QVERIFY(QDir(top.path()).mkpath(QStringLiteral("doomed/sub")));
    touch(doomed + QStringLiteral("/new.eml"));
    // The folder list fires this signal while it is being filled, and its path is already the new
    // one by then. Removing the folder in that moment falls after its own reading and before the
    // Change that makes the outbox read. The path is compared so that no other row change sets it
    // off.
    const QMetaObject::Connection removal = connect(dir, &QListWidget::currentRowChanged, dir, [&] {
        if (dir->path() == doomed)
            QDir(doomed).removeRecursively();
    });
    // This still succeeds, because the folder list had read its entries before they went. The
    // error comes from the outbox listing and reaches the user as a box.
    QVERIFY(!dir->setPath(doomed));
    disconnect(removal);
    // Makes sure that the removal really took place; without it, the test would go through an
    // ordinary change of folder.
    QVERIFY(!QFileInfo::exists(doomed));

    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes[0].icon, BoxIcon::Critical);
    QCOMPARE(m_boxes->boxes[0].title, QStringLiteral("Tandemlark"));
    QCOMPARE(m_boxes->boxes[0].text, missingPathText(doomed));
    // The two now differ: the folder list shows the folder it was given, while the outbox stays
    // with the last one that could be read.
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
    // The first message gets no reply until release(), so everything up to there happens in the
    // middle of a send, whatever the speed of the machine.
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
    // Emptied here, so that the check after the send sees only boxes that the send itself has
    // raised.
    window.boxes.boxes.clear();
    // The reply lets the client go on to its second message. The listing now belongs to the second
    // folder, so that is b2, followed by b3; b1 stands at a position already passed and is not
    // sent in this session.
    server.release();
    QVERIFY(window.waitForSmtp(10000));

    // The reader keeps no copy of the listing: it goes on in the new one at its cursor, and
    // the log follows the folder, so the first log ends where the folder was changed.
    QCOMPARE(server.senders, QByteArrayList({ "<a1@a>", "<b2@b>", "<b3@b>" }));
    // All three messages went over the one connection. The click with the empty server box opened
    // none.
    QCOMPARE(server.connections, 1);
    QVERIFY(window.boxes.boxes.isEmpty());
    const QByteArray firstLog = readAll(first.filePath(QStringLiteral("smtp.log")));
    QVERIFY(firstLog.startsWith("220 holding SMTP ready\r\n"));
    QVERIFY(firstLog.contains("MAIL FROM:<a1@a>"));
    QVERIFY(!firstLog.contains("MAIL FROM:<b2@b>"));
    const QByteArray secondLog = readAll(second.filePath(QStringLiteral("smtp.log")));
    // The reply to a1 arrived after the folder was changed, so it is the first thing written to
    // the new log, although the message it answers came from the old folder.
    QVERIFY(secondLog.startsWith("250 accepted\r\n"));
    QVERIFY(secondLog.contains("MAIL FROM:<b2@b>"));
    QVERIFY(secondLog.endsWith("221 bye\r\n\r\n"));
    // Sending only reads: the mail files of both folders have to be byte for byte what they were,
    // sent or not.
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
    // The first three senders belong to the earlier session and are skipped. A new send begins at
    // the start of the listing, so this time b1 is among them.
    QCOMPARE(server.senders.mid(3), QByteArrayList({ "<b1@b>", "<b2@b>", "<b3@b>" }));
}

// One click highlights an entry; only opening it (double-click, Enter) makes it the outbox,
// and until then the open folder keeps its marks: the selection, bold and the open icon.
void WindowTest::folderPicker_oneClickKeepsTheOpenFolderMarked()
{
    QTemporaryDir top;
    for (const char *sub : { "Drafts", "outbox" })
        QVERIFY(QDir(top.path()).mkdir(QLatin1String(sub)));
    auto *dir = control<FolderPicker>("Dir1");
    QVERIFY(!dir->setPath(top.path()));
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));

    // Gives both marks of an entry as a pair of strings, each empty where the mark is missing, so
    // that a failing comparison says which of the two was wrong.
    const auto marks = [dir](int row) {
        const QListWidgetItem *entry = dir->item(row);
        return QStringList { entry->isSelected() ? "selected" : "",
            entry->font().bold() ? "bold" : "" };
    };
    // Icons cannot be compared with each other, so each is rendered at 16 pixels and the images
    // are compared.
    const auto iconOf = [dir](int row) { return dir->item(row)->icon().pixmap(16).toImage(); };
    const int openRow = dir->currentRow();
    const QStringList marked = { "selected", "bold" };
    const QStringList plain = { "", "" };
    for (int row = 0; row < dir->count(); ++row) {
        QCOMPARE(marks(row), row == openRow ? marked : plain);
        if (row != openRow)
            QVERIFY2(iconOf(row) != iconOf(openRow), qPrintable(dir->item(row)->text()));
    }

    const int outboxRow = dir->count() - 1;
    QCOMPARE(dir->item(outboxRow)->text().trimmed(), QStringLiteral("outbox"));
    // Taken once and used for both the click and the double-click. The single click must not
    // rebuild or scroll the list, so the row is still in the same place.
    const QRect outboxRect = dir->visualItemRect(dir->item(outboxRow));
    QTest::mouseClick(dir->viewport(), Qt::LeftButton, {}, outboxRect.center());
    QCOMPARE(dir->currentRow(), outboxRow); // highlighted, with the focus frame on it
    QCOMPARE(m_form->outboxListing().path(), top.path());
    QCOMPARE(marks(openRow), marked);
    QCOMPARE(marks(outboxRow), plain);
    // Exactly one entry is selected, although the current row is now another one. The current row
    // shows where the keyboard is, the selection which folder is open.
    QCOMPARE(dir->selectedItems().size(), 1);

    QTest::mouseDClick(dir->viewport(), Qt::LeftButton, {}, outboxRect.center());
    const QString outbox = top.filePath(QStringLiteral("outbox"));
    QCOMPARE(dir->path(), outbox);
    QCOMPARE(m_form->outboxListing().path(), outbox);
    // The list has been refilled by opening the folder, so the row is asked for again and not
    // taken from before.
    QCOMPARE(marks(dir->currentRow()), marked);
    QCOMPARE(dir->currentItem()->text().trimmed(), QStringLiteral("outbox"));
    QCOMPARE(dir->selectedItems().size(), 1);
}

void WindowTest::folderPicker_rowsAreEvenWithSmallIcons()
{
    QTemporaryDir top;
    for (const char *sub : { "a", "b", "c", "d", "e", "f" })
        QVERIFY(QDir(top.path()).mkdir(QLatin1String(sub)));
    auto *dir = control<FolderPicker>("Dir1");
    QVERIFY(!dir->setPath(top.path()));
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QCOMPARE(dir->iconSize(), QSize(16, 16));
    const int rowHeight = dir->visualItemRect(dir->item(0)).height();
    for (int row = 1; row < dir->count(); ++row)
        QCOMPARE(dir->visualItemRect(dir->item(row)).height(), rowHeight);
    // A row may be as high as the icon or the font, whichever is greater, and 4 pixels more: with
    // a font up to 16 high, that is 20. Dir1 is 1440 twips or 96 pixels high with its frame, so
    // four whole rows need rows of no more than 24.
    QVERIFY2(rowHeight <= qMax(16, dir->fontMetrics().height()) + 4,
        qPrintable(QString::number(rowHeight)));
    // The list as drawn holds at least four whole entries.
    QVERIFY2(dir->viewport()->height() / rowHeight >= 4,
        qPrintable(QStringLiteral("%1 / %2").arg(dir->viewport()->height()).arg(rowHeight)));
}

void WindowTest::focus_showsAFrameFromTheStart_data()
{
    QTest::addColumn<QString>("focus");
    // A plain button, the list and the button that has the focus when the window opens; the text
    // boxes have a test of their own for their frame.
    for (const char *name : { "cmdGetMail", "Dir1", "cmdSend" })
        QTest::newRow(name) << name;
}

// The control with the focus looks it from the start, before any key has been pressed.
void WindowTest::focus_showsAFrameFromTheStart()
{
    QFETCH(QString, focus);
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    QWidget *target = m_form->findChild<QWidget *>(focus);
    QVERIFY(target);
    // Get Mail has the focus already, and that first state is the one to be looked at, so it is
    // not set again. The others get it as if by a mouse click, since many styles draw a focus
    // frame only after the keyboard has been used.
    if (target != control<QWidget>("cmdGetMail"))
        target->setFocus(Qt::MouseFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), target);
    const QImage focused = target->grab().toImage();
    // Text3 is not in the table, so moving the focus there always takes it from the control under
    // test. The two pictures then differ by the focus alone.
    control<QWidget>("Text3")->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(!target->hasFocus());
    const QImage unfocused = target->grab().toImage();
    QVERIFY(focused != unfocused);
}

void WindowTest::placement_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QPoint>("topLeft");
    // The drawn area of 257 by 409 with 2 pixels of border across and 25 down for the title bar.
    // Each position is the corner of the available area plus half of what is left over.
    const QSize window(259, 434); // with a title bar
    // Across, 1024 less 259 leaves 765, and half of that is 382 with the fraction dropped; down,
    // 768 less 434 leaves 334, which gives 167.
    QTest::newRow("fits") << QRect(0, 0, 1024, 768) << window << QPoint(382, 167);
    QTest::newRow("beside a panel") << QRect(0, 32, 1024, 736) << window << QPoint(382, 183);
    // The area begins at 1920, and half of 1280 less 259 is 510, so the window goes to 2430.
    // Without the area's own corner it would land on the first screen.
    QTest::newRow("second screen") << QRect(1920, 0, 1280, 1024) << window << QPoint(2430, 295);
    // 1024 x 768 at 2x: too low, so the title bar goes to the top, still centred across.
    QTest::newRow("too low") << QRect(0, 0, 512, 384) << window << QPoint(126, 0);
    QTest::newRow("too low below a panel") << QRect(10, 24, 512, 360) << window << QPoint(136, 24);
    QTest::newRow("too small") << QRect(0, 0, 200, 300) << window << QPoint(0, 0);
    // Each direction is decided for itself: 259 does not fit into 200, so the left edge goes to
    // -800, while 434 fits into 600 and is centred at 83.
    QTest::newRow("too narrow") << QRect(-800, 0, 200, 600) << window << QPoint(-800, 83);
}

void WindowTest::placement()
{
    QFETCH(QRect, available);
    QFETCH(QSize, frame);
    QFETCH(QPoint, topLeft);
    QCOMPARE(placedOnScreen(available, frame), topLeft);
}

// Centred where it fits; where it does not (a small screen, a large scale), the title bar
// and the close button stay on the screen.
void WindowTest::window_isPlacedWhollyOnTheAvailableScreen()
{
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    const QRect available = m_form->screen()->availableGeometry();
    const QRect frame = m_form->frameGeometry();
    // Built in advance because all the checks below report it; a failure depends on the screen of
    // the machine, and the figures tell which.
    const QString where = QStringLiteral("frame %1,%2 %3x%4 on %5,%6 %7x%8")
                              .arg(frame.x())
                              .arg(frame.y())
                              .arg(frame.width())
                              .arg(frame.height())
                              .arg(available.x())
                              .arg(available.y())
                              .arg(available.width())
                              .arg(available.height());
    QVERIFY2(frame.top() >= available.top() && frame.left() >= available.left(), qPrintable(where));
    if (frame.height() <= available.height()) {
        QVERIFY2(frame.bottom() <= available.bottom(), qPrintable(where));
        // One pixel of difference is allowed, as half of an odd remainder has to be rounded one
        // way or the other.
        QVERIFY2(qAbs(frame.center().y() - available.center().y()) <= 1, qPrintable(where));
    } else {
        QCOMPARE(frame.top(), available.top());
    }
    if (frame.width() <= available.width()) {
        QVERIFY2(frame.right() <= available.right(), qPrintable(where));
        QVERIFY2(qAbs(frame.center().x() - available.center().x()) <= 1, qPrintable(where));
    } else {
        QCOMPARE(frame.left(), available.left());
    }
}

void WindowTest::folderPicker_typingANameFindsItsEntry()
{
    QTemporaryDir top;
    for (const char *folder : { "Archive", "outbox", "other" })
        QVERIFY(QDir(top.path()).mkdir(QLatin1String(folder)));
    FolderPicker picker;
    QVERIFY(!picker.setPath(top.path()));
    const int depth = int(top.path().split(u'/', Qt::SkipEmptyParts).size());
    // Each entry's text is the folder's name alone.
    QCOMPARE(picker.item(depth)->text(), QDir(top.path()).dirName());
    QCOMPARE(picker.item(depth + 1)->text(), QStringLiteral("Archive"));
    picker.show();
    picker.setFocus();
    QVERIFY(QTest::qWaitForWindowActive(&picker));
    QSignalSpy changes(&picker, &FolderPicker::Change);

    // Both "other" and "outbox" begin with an o, and "other" is listed first. Only if the two
    // letters are taken together as one search does the list end on "outbox".
    QTest::keyClicks(&picker, QStringLiteral("ou"));
    QCOMPARE(picker.currentItem()->text(), QStringLiteral("outbox"));
    // Finding an entry only moves the focus frame: the open folder stays the outbox.
    QCOMPARE(picker.path(), top.path());
    QCOMPARE(changes.size(), 0);
    QTest::keyClick(&picker, Qt::Key_Return);
    QCOMPARE(picker.path(), top.filePath(QStringLiteral("outbox")));
    QCOMPARE(changes.size(), 1);
}

void WindowTest::folderPicker_backspaceOpensTheFolderAbove()
{
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkpath(QStringLiteral("outbox/deeper")));
    FolderPicker picker;
    // Starts two levels below the temporary folder, so that the key can be pressed twice and both
    // steps have a known result.
    QVERIFY(!picker.setPath(top.filePath(QStringLiteral("outbox/deeper"))));
    picker.show();
    picker.setFocus();
    QVERIFY(QTest::qWaitForWindowActive(&picker));
    QSignalSpy changes(&picker, &FolderPicker::Change);

    QTest::keyClick(&picker, Qt::Key_Backspace);
    QCOMPARE(picker.path(), top.filePath(QStringLiteral("outbox")));
    QCOMPARE(changes.size(), 1);
    // After going up, the open folder is the current row again, and so the next Backspace works
    // from there.
    QCOMPARE(picker.currentItem()->text(), QStringLiteral("outbox"));
    QTest::keyClick(&picker, Qt::Key_Backspace);
    QCOMPARE(picker.path(), top.path());
    QCOMPARE(changes.size(), 2);

    // At the root there is nothing above: nothing changes.
    QVERIFY(!picker.setPath(QStringLiteral("/")));
    // Setting the path to the root has raised Change itself, so the spy is emptied before the key
    // is tried.
    changes.clear();
    QTest::keyClick(&picker, Qt::Key_Backspace);
    QCOMPARE(picker.path(), QStringLiteral("/"));
    QCOMPARE(changes.size(), 0);
}

void WindowTest::folderPicker_deeperEntriesAreDrawnFurtherIn()
{
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkdir(QStringLiteral("sub")));
    FolderPicker picker;
    QVERIFY(!picker.setPath(top.path()));
    picker.resize(300, 400);
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    // The same text one level deeper needs the width of two spaces more.
    QStyleOptionViewItem option;
    // Gives the delegate the font and style of the list, so that its size hint is worked out as it
    // would be for drawing.
    option.initFrom(&picker);
    const QModelIndex root = picker.model()->index(0, 0);
    const QModelIndex last = picker.model()->index(picker.count() - 1, 0);
    const int twoSpaces = picker.fontMetrics().horizontalAdvance(QStringLiteral("  "));
    // The width of the entry's own text is taken off, which leaves icon, margins and indentation.
    // Doing the same for the last row makes the two comparable although their texts differ.
    const int rootWidth = picker.itemDelegate()->sizeHint(option, root).width()
        - picker.fontMetrics().horizontalAdvance(QStringLiteral("/"));
    const int lastWidth = picker.itemDelegate()->sizeHint(option, last).width()
        - picker.fontMetrics().horizontalAdvance(QStringLiteral("sub"));
    // The last row is the subfolder, and each row before it is one level higher, so its index is
    // its depth. For /tmp/ab/sub there are four rows, the depth is 3, and it has to be set in by
    // six spaces more than the root.
    const int depth = picker.count() - 1;
    // One pixel for each level is allowed for rounding the width of the spaces.
    QVERIFY2(qAbs(lastWidth - rootWidth - depth * twoSpaces) <= depth,
        qPrintable(QStringLiteral("%1 %2 %3").arg(rootWidth).arg(lastWidth).arg(twoSpaces)));
}

void WindowTest::textBoxes_haveAVisibleBorderInLightAndDarkThemes_data()
{
    QTest::addColumn<QColor>("window");
    QTest::addColumn<QColor>("base");
    QTest::addColumn<QColor>("text");
    QTest::newRow("light") << QColor(0xef, 0xef, 0xef) << QColor(Qt::white) << QColor(Qt::black);
    QTest::newRow("dark") << QColor(0x2b, 0x2b, 0x2b) << QColor(0x1e, 0x1e, 0x1e)
                          << QColor(0xe6, 0xe6, 0xe6);
}

// The darkest and lightest grey differ by 255; a border a person sees stands out from the box's
// inside and from the window around it by a fifth of that at least.
void WindowTest::textBoxes_haveAVisibleBorderInLightAndDarkThemes()
{
    QFETCH(QColor, window);
    QFETCH(QColor, base);
    QFETCH(QColor, text);
    QPalette theme = m_form->palette();
    theme.setColor(QPalette::Window, window);
    theme.setColor(QPalette::Base, base);
    theme.setColor(QPalette::Text, text);
    theme.setColor(QPalette::WindowText, text);
    // Set on the window and not on the boxes, so the test also shows that the boxes take over the
    // colours they are given from above.
    m_form->setPalette(theme);
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    const auto grey = [](QRgb pixel) { return qGray(pixel); };
    for (const char *name :
        { "txtHost", "txtUserName", "txtPassword", "txtSmtp", "Text1", "Text3" }) {
        auto *box = control<QWidget>(name);
        QVERIFY2(box, name);
        const QImage drawn = box->grab().toImage();
        const int middle = drawn.height() / 2;
        // The leftmost pixel halfway down lies on the frame and away from the corners, which a
        // style may round off.
        const int edge = grey(drawn.pixel(0, middle));
        // Two rows below the top edge, past a thin frame and above the text. The row is scaled
        // because the picture is in device pixels, of which there are more on a finely scaled
        // screen.
        const int inside = grey(drawn.pixel(drawn.width() / 2, 2 * drawn.devicePixelRatio()));
        const int contrastInside = qAbs(edge - inside);
        const int contrastWindow = qAbs(edge - qGray(window.rgb()));
        // 51 is a fifth of 255. In the light theme, a frame halfway between black and white is
        // about 128, which differs by some 127 from the inside and 111 from the window's 239. In
        // the dark theme it is 130, against 30 inside and 43 around it.
        QVERIFY2(contrastInside >= 51 && contrastWindow >= 51,
            qPrintable(QStringLiteral("%1: edge %2, inside %3, window %4")
                           .arg(QLatin1String(name))
                           .arg(edge)
                           .arg(inside)
                           .arg(qGray(window.rgb()))));
    }
}

void WindowTest::textBoxes_frameIsTheHighlightWhileFocusedAndFollowsThePalette_data()
{
    QTest::addColumn<QByteArray>("name");
    for (const char *name : { "txtHost", "txtPassword", "Text1", "Text3" })
        QTest::newRow(name) << QByteArray(name);
}

// The frame is a line halfway between the text and background colours, the highlight colour
// while the box has the focus, and a palette changed while the window is shown shows at once.
void WindowTest::textBoxes_frameIsTheHighlightWhileFocusedAndFollowsThePalette()
{
    QFETCH(QByteArray, name);
    m_form->showCentred();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    auto *box = control<QWidget>(name.constData());
    QVERIFY(box);
    // Draws the box anew at each call, so that it gives the colour of this moment and not one from
    // before a change of palette or focus.
    const auto edge = [box] {
        const QImage drawn = box->grab().toImage();
        return QColor(drawn.pixel(0, drawn.height() / 2));
    };
    QPalette theme = m_form->palette();
    // Base and text are chosen so that their middle is the same in each channel: 0x10 and 0xf0,
    // 0x20 and 0xe0, 0x30 and 0xd0 all give 0x80. The focus is still on Get Mail at the first
    // comparison, so the frame is drawn without it.
    theme.setColor(QPalette::Base, QColor(0x10, 0x20, 0x30));
    theme.setColor(QPalette::Text, QColor(0xf0, 0xe0, 0xd0));
    theme.setColor(QPalette::Highlight, QColor(0x00, 0xc0, 0x40));
    m_form->setPalette(theme);
    QCOMPARE(edge(), QColor(0x80, 0x80, 0x80));
    box->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(box->hasFocus());
    QCOMPARE(edge(), QColor(0x00, 0xc0, 0x40));
    theme.setColor(QPalette::Highlight, QColor(0xc0, 0x00, 0x40));
    // The box keeps the focus meanwhile, so the new highlight has to come from the palette change
    // alone.
    m_form->setPalette(theme);
    QCOMPARE(edge(), QColor(0xc0, 0x00, 0x40));
}

void WindowTest::messageBox_textSelectableAndCtrlCCopiesAll_data()
{
    // The last column is the word that the accessible name puts before the title. It tells a
    // listener what the icon tells a viewer, so "POP3 Error" with the exclamation icon is
    // announced as "Warning: POP3 Error".
    QTest::addColumn<BoxIcon>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("kind");
    QTest::newRow("error") << BoxIcon::Critical << "Tandemlark"
                           << "Error";
    QTest::newRow("warning") << BoxIcon::Exclamation << "POP3 Error"
                             << "Warning";
    QTest::newRow("information") << BoxIcon::Information << "Tandemlark"
                                 << "Information";
}

void WindowTest::messageBox_textSelectableAndCtrlCCopiesAll()
{
    QFETCH(BoxIcon, icon);
    QFETCH(QString, title);
    QFETCH(QString, kind);
    const QString text = QStringLiteral("Connection refused\nby 127.0.0.1 port 110");
    // A known text is put there first, so that the final comparison cannot succeed with something
    // left by an earlier test.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // The window made by init() has a recorder in place of real boxes, so the class that shows
    // them is created here directly, with the window as its parent.
    QtMessageBoxes boxes(m_form.get());
    bool seen = false;
    // show() returns only after the box has been closed, so the checks have to be queued
    // beforehand; they run inside the event loop of the box. A check that fails there leaves the
    // lambda, not the test.
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        seen = true;
        // Closes the box however the lambda ends. If a failed check returned without it, show()
        // would wait for a user for ever.
        const auto closeBox = qScopeGuard([box] { box->accept(); });
        QCOMPARE(
            box->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        QCOMPARE(box->text(), text);
        QCOMPARE(box->windowTitle(), title);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), kind + QStringLiteral(": ") + title);
        // Where the keyboard is: on the OK button, the text selected nowhere.
        QWidget *focused = box->focusWidget() ? box->focusWidget() : box;
        QTest::keyClick(focused, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), text);
    });
    boxes.show(icon, text, title);
    // Without this the test would pass even if the lambda had found no box and none of its checks
    // had run.
    QVERIFY(seen);
}

// Makes the application object with widget support and runs all the slots. The class is defined in
// this source file and has Q_OBJECT, so the code generated for it has to be included here, after
// the class.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"
