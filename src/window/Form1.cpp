// SPDX-License-Identifier: GPL-3.0-or-later
#include "Form1.h"

#include "BusyCursor.h"
#include "DesktopNotifications.h"
#include "DrivePicker.h"
#include "FolderPicker.h"
#include "QtMessageBoxes.h"
#include "SmtpLogFeed.h"
#include "StartUp.h"
#include "StatusBox.h"
#include "TextBoxAccessible.h"
#include "TextBoxStyle.h"
#include "WindowPlacement.h"
#include "net/TcpConnection.h"

#include <QDir>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

namespace tandemlark {

namespace {

// The layout is drawn in twips; 15 twips make a pixel at 96 dots per inch.
constexpr int twipsPerPixel = 15;

void placeTwips(QWidget *widget, int left, int top, int width, int height)
{
    widget->setGeometry(
        left / twipsPerPixel, top / twipsPerPixel, width / twipsPerPixel, height / twipsPerPixel);
}

template <typename Widget, typename... Args>
Widget *make(QWidget *parent, const char *name, Args &&...args)
{
    auto *widget = new Widget(std::forward<Args>(args)..., parent); // owned by parent
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// "MS Sans Serif" where it exists, else a metric-compatible sans from the system's fonts.
// Asking for a missing family sends Qt through the system's whole fallback list, so only
// families that exist are asked for. They are looked up in the list of installed families:
// QFontDatabase::hasFamily() asks fontconfig to resolve each missing name as an alias first,
// which costs more at start-up than reading the list.
QFont windowFont()
{
    const QStringList installed = QFontDatabase::families();
    QString family = QStringLiteral("DejaVu Sans");
    for (const char *candidate : { "MS Sans Serif", "Liberation Sans", "Arimo" }) {
        if (installed.contains(QLatin1String(candidate), Qt::CaseInsensitive)) {
            family = QLatin1String(candidate);
            break;
        }
    }
    QFont font(family);
    font.setPointSizeF(9.75);
    font.setWeight(QFont::Normal);
    return font;
}

// A reserved name (RFC 2606) that resolves nowhere: a Get Mail pressed before a server is typed
// ends with "Host not found", and no user name or password leaves the machine.
const char *const reservedPopServer = "pop.example.net";

// A command button that Enter (Return or the keypad's Enter) presses while it holds the
// focus, as Space does. It is never a default button: Enter elsewhere presses nothing.
// Like Space, a held key presses it once, not once per repeat.
class CommandButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
            QPushButton::keyPressEvent(event);
            return;
        }
        if (!event->isAutoRepeat())
            click();
        event->accept();
    }
};

// Swallows Alt with a letter or digit that no access key took (the shortcut comes first), so
// that it never types into a text box: Alt+S beside Alt+G would otherwise add an "s" to a server
// name or, unseen, to the password. Ctrl+Alt is left alone, as AltGr arrives so on some systems
// and types characters of its own.
class UnboundAltKeys : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto *key = static_cast<const QKeyEvent *>(event);
        const Qt::KeyboardModifiers held
            = key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier);
        if (held != Qt::AltModifier)
            return false;
        const bool letterOrDigit = (key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z)
            || (key->key() >= Qt::Key_0 && key->key() <= Qt::Key_9)
            || (!key->text().isEmpty() && key->text().front().isLetterOrNumber());
        return letterOrDigit;
    }
};

} // namespace

Form1::Form1(const Form1Setup &setup)
    : QWidget(nullptr,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
            | Qt::MSWindowsFixedSizeDialogHint)
    , m_ownBoxes(setup.boxes ? nullptr : std::make_unique<QtMessageBoxes>(this))
    , m_busyCursor(std::make_unique<BusyCursor>(
          [this] { return (m_pop3 && m_pop3->isActive()) || (m_smtp && m_smtp->isActive()); },
          setup.boxes ? *setup.boxes : *m_ownBoxes))
    , m_boxes(*m_busyCursor)
    , m_ownOutcomes(setup.outcomes ? nullptr : std::make_unique<DesktopNotifications>())
    , m_outcomes(setup.outcomes ? *setup.outcomes : *m_ownOutcomes)
    , m_inbox(setup.applicationFolder)
{
    installTextBoxAccessibility();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(applicationTitle);
    // The program's icon, which main() gives the application, is decoded once for both.
    if (QGuiApplication::windowIcon().isNull())
        setWindowIcon(QIcon(QStringLiteral(":/tandemlark.png")));
    setFont(windowFont());
    setFixedSize(3855 / twipsPerPixel, 6135 / twipsPerPixel);

    m_POPsock = make<TcpConnection>(this, "POPsock");
    m_SMTPsock = make<TcpConnection>(this, "SMTPsock");
    createDownloadFrame();
    createSendFrame();
    setTabOrder();
    outlineTextBoxes();
    describeForAssistiveTechnology();
    keepAltKeysFromTyping();

    m_store = std::make_unique<MessageStore>(m_inbox);
    m_pop3 = std::make_unique<Pop3Session>(*m_POPsock, *m_Text1, m_boxes, *m_store, setup.popPort);
    m_reader = std::make_unique<OutboxReader>(m_File1);
    m_smtp
        = std::make_unique<SmtpSession>(*m_SMTPsock, *m_Text3, m_boxes, *m_reader, setup.smtpPort);
    m_pop3->setJobOutcomes(&m_outcomes);
    m_smtp->setJobOutcomes(&m_outcomes);
    m_log = std::make_unique<SmtpLog>(m_File1);
    feedSmtpLog(*m_Text3, *m_log);
    m_smtp->setLog(m_log.get());

    // The pickers start at the working folder, which is the outbox until the user picks
    // another; it is read once for the folder list and the outbox listing both.
    const QString workingFolder = QDir::cleanPath(QDir::currentPath());
    FolderContents contents = FolderContents::read(workingFolder, OutboxListing::isOutboxName);
    if (!contents.folders.error) {
        m_Dir1->showFolder(workingFolder, contents.folders.names);
        m_File1.setPath(workingFolder, std::move(contents.files));
    }
    connectHandlers();

    loadInbox(m_inbox, *m_Text1);
    m_cmdGetMail->setFocus();
}

Form1::~Form1()
{
    m_busyCursor.reset(); // the cursor as it was; no box comes after this
    // The sessions refer to the connections and boxes, which the widget tree owns.
    m_log.reset();
    m_smtp.reset();
    m_pop3.reset();
}

void Form1::createDownloadFrame()
{
    m_Frame1 = make<QGroupBox>(this, "Frame1", QStringLiteral("Download Mail"));
    placeTwips(m_Frame1, 120, 120, 3615, 2295);
    placeTwips(
        make<QLabel>(m_Frame1, "Label1", QStringLiteral("POP Server:")), 120, 480, 1335, 255);
    m_txtHost = make<QLineEdit>(m_Frame1, "txtHost", QLatin1String(reservedPopServer));
    placeTwips(m_txtHost, 1320, 480, 2175, 285);
    placeTwips(make<QLabel>(m_Frame1, "Label2", QStringLiteral("Username:")), 120, 840, 1095, 255);
    m_txtUserName = make<QLineEdit>(m_Frame1, "txtUserName", QString());
    placeTwips(m_txtUserName, 1320, 840, 2175, 285);
    placeTwips(make<QLabel>(m_Frame1, "Label3", QStringLiteral("Password:")), 120, 1200, 1095, 255);
    m_txtPassword = make<QLineEdit>(m_Frame1, "txtPassword", QString());
    m_txtPassword->setEchoMode(QLineEdit::Password); // one "*" a character: see TextBoxStyle
    m_txtPassword->setAttribute(Qt::WA_InputMethodEnabled, false);
    placeTwips(m_txtPassword, 1320, 1200, 2175, 285);
    m_Text1 = make<StatusBox>(m_Frame1, "Text1");
    m_Text1->setText(welcomeMessage(m_inbox));
    placeTwips(m_Text1, 120, 1680, 2295, 345);
    m_cmdGetMail = make<CommandButton>(m_Frame1, "cmdGetMail", QStringLiteral("&Get Mail"));
    m_cmdGetMail->setAutoDefault(false);
    placeTwips(m_cmdGetMail, 2520, 1680, 975, 375);
}

void Form1::createSendFrame()
{
    m_Frame2 = make<QGroupBox>(this, "Frame2", QStringLiteral("Send Mail"));
    placeTwips(m_Frame2, 120, 2520, 3615, 3495);
    placeTwips(
        make<QLabel>(m_Frame2, "Label4", QStringLiteral("SMTP Server:")), 120, 480, 1335, 375);
    m_txtSmtp = make<QLineEdit>(m_Frame2, "txtSmtp", QStringLiteral("127.0.0.1"));
    placeTwips(m_txtSmtp, 1440, 480, 2055, 285);
    placeTwips(
        make<QLabel>(m_Frame2, "Label5", QStringLiteral("Outbox Folder:")), 120, 840, 1335, 375);
    m_Drive1 = make<DrivePicker>(m_Frame2, "Drive1");
    placeTwips(m_Drive1, 1440, 840, 2055, 360);
    m_Dir1 = make<FolderPicker>(m_Frame2, "Dir1");
    placeTwips(m_Dir1, 120, 1200, 3375, 1440);
    m_Text3 = make<StatusBox>(m_Frame2, "Text3");
    m_Text3->setText(QByteArrayLiteral("SMTP Status"));
    placeTwips(m_Text3, 120, 2880, 2175, 375);
    m_cmdSend = make<CommandButton>(m_Frame2, "cmdSend", QStringLiteral("Send Mail"));
    m_cmdSend->setAutoDefault(false);
    placeTwips(m_cmdSend, 2400, 2880, 1095, 375);
}

void Form1::setTabOrder()
{
    const QWidget *const order[] = { m_cmdGetMail, m_Text1, m_txtHost, m_txtUserName, m_txtPassword,
        m_txtSmtp, m_Dir1, m_Drive1, m_cmdSend, m_Text3 };
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(const_cast<QWidget *>(order[i]), const_cast<QWidget *>(order[i + 1]));
}

// Every text box gets a frame that stands out in light and dark themes alike, and the
// password box its "*": see TextBoxStyle. The style is made after the boxes, so that the window
// deletes it after them.
void Form1::outlineTextBoxes()
{
    auto *style = new TextBoxStyle; // owned by the window
    style->setParent(this);
    for (QWidget *box : std::initializer_list<QWidget *> {
             m_txtHost, m_txtUserName, m_txtPassword, m_txtSmtp, m_Text1, m_Text3 })
        box->setStyle(style);
}

// A screen reader says each box's label, not the frame's title; the status boxes, the drive
// list and the folder list, which have no label of their own, get names that tell them apart.
void Form1::describeForAssistiveTechnology()
{
    const std::pair<const char *, QWidget *> buddies[]
        = { { "Label1", m_txtHost }, { "Label2", m_txtUserName }, { "Label3", m_txtPassword },
              { "Label4", m_txtSmtp }, { "Label5", m_Dir1 } };
    for (const auto &[label, buddy] : buddies)
        findChild<QLabel *>(QLatin1String(label))->setBuddy(buddy);
    m_Text1->setAccessibleName(QStringLiteral("POP status"));
    m_Text1->setAccessibleDescription(
        QStringLiteral("The last reply of the POP3 server or the last command sent"));
    m_Text3->setAccessibleName(QStringLiteral("SMTP status"));
    m_Text3->setAccessibleDescription(
        QStringLiteral("The last reply of the SMTP server or the last command sent"));
    m_Drive1->setAccessibleName(QStringLiteral("Drive"));
    m_Drive1->setAccessibleDescription(QStringLiteral("The volume that holds the outbox folder"));
    m_Dir1->setAccessibleName(QStringLiteral("Outbox folder"));
    m_Dir1->setAccessibleDescription(
        QStringLiteral("Enter or a double-click opens a folder; the open folder is the outbox"));
}

void Form1::keepAltKeysFromTyping()
{
    auto *filter = new UnboundAltKeys(this); // owned by the window
    for (QWidget *control : std::initializer_list<QWidget *> {
             m_txtHost, m_txtUserName, m_txtPassword, m_txtSmtp, m_Drive1, m_Dir1 })
        control->installEventFilter(filter);
}

void Form1::connectHandlers()
{
    connect(m_cmdGetMail, &QPushButton::clicked, this, &Form1::cmdGetMail_Click);
    connect(m_cmdSend, &QPushButton::clicked, this, &Form1::cmdSend_Click);
    connect(m_Drive1, &DrivePicker::Change, this, &Form1::Drive1_Change);
    connect(m_Dir1, &FolderPicker::Change, this, &Form1::Dir1_Change);
    connect(m_Dir1, &FolderPicker::failed, this,
        [this](const FileError &error) { m_boxes.show(BoxIcon::Critical, error.description); });
    connect(m_log.get(), &SmtpLog::appendFailed, this, [this](const FileError &error) {
        m_smtp->reportFailure(
            QStringLiteral("The SMTP log could not be written: %1").arg(error.description));
    });
    // A session ends in the handling of a reply or a failure, each of which shows a text or a
    // box; the cursor is checked once that handling is done.
    for (const StatusBox *status : { m_Text1, m_Text3 }) {
        connect(status, &StatusBox::Change, m_busyCursor.get(), &BusyCursor::checkSoon);
        connect(status, &StatusBox::TextEnded, m_busyCursor.get(), &BusyCursor::checkSoon);
    }
    for (const TcpConnection *connection : { m_POPsock, m_SMTPsock })
        connect(connection, &Connection::Error, m_busyCursor.get(), &BusyCursor::checkSoon);
}

// Wholly on the screen's free area, centred where it fits. The frame is known once the window
// exists; on X11 not before the window manager has framed it, so a first showing counts the
// client area alone and is off by the title bar's height at most.
void Form1::showCentred()
{
    create();
    if (const QScreen *shownOn = screen()) {
        const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
        move(placedOnScreen(shownOn->availableGeometry(), size().grownBy(frame)));
    }
    show();
    m_cmdGetMail->setFocus();
    // The focus shows from the start, not only once a key has been pressed.
    setAttribute(Qt::WA_KeyboardFocusChange);
}

void Form1::cmdGetMail_Click()
{
    m_pop3->GetMail({ m_txtHost->text(), m_txtUserName->text(), m_txtPassword->text() });
    m_busyCursor->check();
}

void Form1::cmdSend_Click()
{
    // A provider's account is the same for sending: the secure forms log in with it.
    m_smtp->SendMail(m_txtSmtp->text(), { m_txtUserName->text(), m_txtPassword->text() });
    m_busyCursor->check();
}

// Nothing is undone when the folder cannot be read: the picker keeps the drive just chosen.
void Form1::Drive1_Change()
{
    if (const FileStatus error = m_Dir1->setPath(m_Drive1->driveFolder()))
        m_boxes.show(BoxIcon::Critical, error->description);
}

// On failure the outbox stays the previous folder, though the picker shows the new one.
void Form1::Dir1_Change()
{
    if (const FileStatus error = m_File1.setPath(m_Dir1->path()))
        m_boxes.show(BoxIcon::Critical, error->description);
}

} // namespace tandemlark
