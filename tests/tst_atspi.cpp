// SPDX-License-Identifier: GPL-3.0-or-later
// What a screen reader is told, read as one reads it: the real program under a private X server
// and a private D-Bus session, this test a client on the accessibility (AT-SPI) bus that
// records every event and asks the objects for their text. Keys are typed through the X server.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

// Runs the real program once for the whole class and checks what its objects answer over D-Bus.
// initTestCase() starts the X server, the session bus, the accessibility bus and the program in
// that order, since each later step needs what an earlier one reported. A test then looks an
// object up with find(), moves the focus or types through xdotool(), and waits for the result.
// Signals arrive in record(), which appends them to m_events; focus() empties that log, and tests
// keep an index into it to tell new events from old. The text in the program's boxes carries over
// from one test to the next, so the order of tests and rows matters.
const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString textInterface = QStringLiteral("org.a11y.atspi.Text");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
constexpr uint lineStartBoundary = 5; // ATSPI_TEXT_BOUNDARY_LINE_START
// Used for D-Bus calls, xdotool runs and most waits. The QTRY macros stop as soon as their
// condition holds, so a long limit costs time only when something fails.
constexpr int callTimeoutMs = 20000;

// Every signal of the event interfaces that AT-SPI defines.
const char *const objectEvents[] = { "PropertyChange", "BoundsChanged", "LinkSelected",
    "StateChanged", "ChildrenChanged", "VisibleDataChanged", "SelectionChanged", "ModelChanged",
    "ActiveDescendantChanged", "Announcement", "AttributesChanged", "RowInserted", "RowReordered",
    "RowDeleted", "ColumnInserted", "ColumnReordered", "ColumnDeleted", "TextBoundsChanged",
    "TextSelectionChanged", "TextChanged", "TextAttributesChanged", "TextCaretMoved" };

// One signal as record() unpacks it: a kind, two numbers and a value, with the place it came from.
// It is a plain copy, so it stays readable after the object that sent it is gone.
struct Event {
    QString member; // TextChanged, StateChanged, Focus, ...
    QString kind; // insert, delete, focused, ...
    int detail1 = 0;
    // For TextChanged this is the number of characters; the password test holds it to the length
    // of the text in data.
    int detail2 = 0;
    QVariant data; // the string a text event carries, or an object reference
    // With path this makes a Node, which is how the folder list test gets from a focus event to
    // the entry that took the focus.
    QString sender;
    QString path;

    // Empty for anything but a string, so a search for forbidden characters can run over all the
    // events without sorting them by kind first.
    QString text() const
    {
        return data.typeId() == QMetaType::QString ? data.toString() : QString();
    }
    // One line of the log, such as "TextChanged:insert 0 1 '*' 42", where 42 is the last part of
    // the object path. The text and the path go in with one arg() call, which fills both places in
    // one pass: a "%6" inside the text is not taken for a place to fill.
    QString line() const
    {
        return QStringLiteral("%1:%2 %3 %4 %5 %6")
            .arg(member, kind)
            .arg(detail1)
            .arg(detail2)
            .arg(data.typeId() == QMetaType::QString
                    ? QLatin1Char('\'') + text() + QLatin1Char('\'')
                    : QStringLiteral("(object)"),
                path.section(u'/', -1));
    }
};

// The address of an accessible object. Object paths are unique only within one bus name, so both
// parts are needed to call it. Holding a Node does not keep the object alive.
struct Node {
    QString service;
    QString path;
};

// Unpacks an array of (bus name, object path) structures, the form in which GetChildren answers.
// The begin and end calls have to follow that nesting exactly, and the path has to be read as a
// QDBusObjectPath because D-Bus gives it a type of its own. An empty array gives an empty list.
QList<Node> nodesFrom(const QVariant &reply)
{
    QList<Node> nodes;
    const auto argument = reply.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Node node;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> node.service >> path;
        argument.endStructure();
        node.path = path.path();
        nodes << node;
    }
    argument.endArray();
    return nodes;
}

} // namespace

// Qt Test runs the private slots in the order declared here, all against the same program and the
// same event log.
class AtSpiTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void password_noEventOrTextHoldsACharacterOfIt();
    void textBoxes_aScreenReaderGetsTheWholeTextOnFocus_data();
    void textBoxes_aScreenReaderGetsTheWholeTextOnFocus();
    void driveList_givesTheShownVolumeAsItsText();
    void folderList_saysWhichFolderIsOpenOnEnteringAndOnReturn();
    void messageBox_saysItsKindAndItsWholeText();

public slots:
    // Public because Qt Test takes private slots for tests and would otherwise run this one as
    // such. It has to be a slot since QDBusConnection::connect() finds it by its signature.
    void record(const QDBusMessage &message);

private:
    QDBusMessage call(const Node &node, const QString &interface, const QString &method,
        const QVariantList &arguments = {});
    QVariant property(const Node &node, const QString &interface, const QString &name);
    QString name(const Node &node)
    {
        return property(node, accessibleInterface, "Name").toString();
    }
    QString description(const Node &node)
    {
        return property(node, accessibleInterface, "Description").toString();
    }
    QList<Node> children(const Node &node);
    QString role(const Node &node)
    {
        return call(node, accessibleInterface, QStringLiteral("GetRoleName"))
            .arguments()
            .value(0)
            .toString();
    }
    // The first object of that name that is not a label (a label is named by its own text), or
    // the first of that name and role.
    std::optional<Node> find(const QString &accessibleName, const QString &roleName = {});
    void focus(const Node &node);
    bool focusEventFor(const Node &node) const;
    QString heardOnFocus(const Node &node);
    void xdotool(const QStringList &arguments);
    QString eventLog(qsizetype from = 0) const;

    // Declared before the processes and so destroyed after them: the folder holds the program's
    // copy and the runtime folder for the sockets.
    QTemporaryDir m_work;
    QString m_display;
    QString m_window; // the program's, as X knows it
    QProcess m_xvfb;
    QProcess m_sessionBus;
    QProcess m_program;
    // Optional because a QDBusConnection cannot be made without a name or an address, and the
    // address is known only once the session bus has answered.
    std::optional<QDBusConnection> m_bus;
    // Filled by find() the first time the program shows up on the bus and kept from then on. While
    // it is empty, find() looks again at each call, which lets initTestCase() poll for the
    // program's start.
    std::optional<Node> m_application;
    // Only appended to between two clearings, so an index taken from its size marks a moment: what
    // lies at or after it is newer. Clearing the log voids such an index.
    QList<Event> m_events;
};

void AtSpiTest::initTestCase()
{
    // A missing tool skips the whole class, because QSKIP in initTestCase() keeps the tests from
    // running. A wrong TANDEMLARK_BINARY further down is a failure instead.
    for (const char *tool : { "Xvfb", "dbus-daemon", "xdotool" }) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps test)")
                                 .arg(QLatin1String(tool))));
    }
    // The session bus finds the accessibility bus launcher through this service file; without it
    // the GetAddress call below would have nobody to answer it.
    if (!QFile::exists(QStringLiteral("/usr/share/dbus-1/services/org.a11y.Bus.service")))
        QSKIP("at-spi2-core is missing (scripts/install-deps test)");
    const QString binary = QString::fromLocal8Bit(qgetenv("TANDEMLARK_BINARY"));
    QVERIFY2(QFile::exists(binary), "TANDEMLARK_BINARY does not name the program");
    QVERIFY(m_work.isValid());
    const QDir work(m_work.path());
    // Making "app/alpha" makes "app" as well. The folder list test relies on this layout: "app" is
    // the open folder and alpha is the first entry below it.
    for (const char *folder : { "run", "home", "app/alpha", "app/beta" })
        QVERIFY(work.mkpath(QLatin1String(folder)));
    // The XDG base directory specification asks for a runtime folder that only its owner can
    // enter, while mkpath() leaves the mode to the umask.
    QVERIFY(QFile::setPermissions(
        work.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // Xvfb picks a free display and writes its number to the descriptor given.
    m_xvfb.start(QStringLiteral("Xvfb"),
        { "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp" });
    QVERIFY(m_xvfb.waitForStarted());
    // The server writes the number once it can take connections, so a complete line is also the
    // sign that clients may start. A line of "99" gives the display ":99".
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine(), 20000);
    m_display = QLatin1Char(':') + QString::fromLatin1(m_xvfb.readLine().trimmed());

    // The session bus starts the accessibility bus (at-spi-bus-launcher) when asked for it; its
    // sockets go into this test's own runtime folder.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.filePath("run"));
    environment.insert(QStringLiteral("HOME"), work.filePath("home"));
    // The private bus must not hand the address of the surrounding desktop's session to what it
    // starts. The private address is put in further down, before the program starts.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_sessionBus.setProcessEnvironment(environment);
    // Without forking, the daemon stays this QProcess's own child, so cleanupTestCase() can end
    // it. The address it prints on standard output is read below.
    m_sessionBus.start(
        QStringLiteral("dbus-daemon"), { "--session", "--nofork", "--print-address=1" });
    QVERIFY(m_sessionBus.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_sessionBus.canReadLine(), 20000);
    const QString sessionAddress = QString::fromLatin1(m_sessionBus.readLine().trimmed());
    // Connected by address, since QDBusConnection::sessionBus() would follow this test's own
    // environment and reach the desktop's bus. The last argument is the name under which Qt keeps
    // the connection, so the two connections need different ones.
    QDBusConnection session = QDBusConnection::connectToBus(sessionAddress, "session");
    QVERIFY2(session.isConnected(), qPrintable(session.lastError().message()));
    // This first call makes the session bus start the launcher, so the answer can take a while and
    // gets the long limit.
    const QDBusMessage addressReply
        = session.call(QDBusMessage::createMethodCall(
                           "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"),
            QDBus::Block, callTimeoutMs);
    QVERIFY2(
        addressReply.type() == QDBusMessage::ReplyMessage, qPrintable(addressReply.errorMessage()));
    // The accessibility bus is a bus of its own with its own address. The program's objects and
    // events are there, not on the session bus.
    m_bus = QDBusConnection::connectToBus(addressReply.arguments().at(0).toString(), "a11y");
    QVERIFY2(m_bus->isConnected(), qPrintable(m_bus->lastError().message()));

    // Subscribed before the program starts, so that its first events are recorded too. The empty
    // service and path let a signal through from whichever sender and object.
    for (const char *member : objectEvents) {
        QVERIFY(m_bus->connect(QString(), QString(), "org.a11y.atspi.Event.Object",
            QLatin1String(member), this, SLOT(record(QDBusMessage))));
    }
    QVERIFY(m_bus->connect(QString(), QString(), "org.a11y.atspi.Event.Focus", "Focus", this,
        SLOT(record(QDBusMessage))));
    // A listener for every object event and for focus, as a screen reader registers: the
    // program sends only the events that someone listens to.
    for (const char *event : { "object:", "focus:" }) {
        const QDBusMessage reply
            = m_bus->call(QDBusMessage::createMethodCall(registryService,
                              "/org/a11y/atspi/registry", registryService, "RegisterEvent")
                    << QString::fromLatin1(event) << QStringList() << QString(),
                QDBus::Block, callTimeoutMs);
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    }

    // The program keeps its inbox beside itself, so it runs from a copy; its working folder,
    // the outbox, holds the two folders alpha and beta.
    const QString copy = work.filePath("app/tandemlark");
    // QFile::copy() carries the permissions over, so the copy can be executed like the original.
    QVERIFY(QFile::copy(binary, copy));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionAddress);
    // xdotool types through the X server, so the program has to be an X client even when the test
    // is started from a Wayland session.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Makes Qt turn its accessibility bridge on without asking whether assistive technology is
    // enabled on the desktop.
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    m_program.setProcessEnvironment(environment);
    m_program.setWorkingDirectory(work.filePath("app"));
    // What the program writes to standard error appears in the test's own output, where it helps
    // to explain a failure.
    m_program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_program.start(copy, {});
    QVERIFY(m_program.waitForStarted());

    // find() gives nothing until the program has registered and its window's objects can be
    // reached, so finding a button shows that both have happened.
    QTRY_VERIFY_WITH_TIMEOUT(find(QStringLiteral("Get Mail")).has_value(), 30000);
    // The window takes the keyboard, as it would from a window manager.
    QProcess search;
    search.setProcessEnvironment(environment);
    // The pattern is anchored because a message box has the name in its title too: "Warning:
    // Tandemlark" does not match.
    search.start(QStringLiteral("xdotool"), { "search", "--name", "^Tandemlark$" });
    QVERIFY(search.waitForFinished(callTimeoutMs));
    // xdotool prints one window number a line; the first is taken. No match leaves an empty
    // string, which the next check reports.
    const QString window = QString::fromLatin1(search.readAllStandardOutput()).section(u'\n', 0, 0);
    QVERIFY2(!window.isEmpty(), "no window named Tandemlark");
    m_window = window;
    // Waits until the window has the focus, so that the keys typed next reach it.
    xdotool({ "windowfocus", "--sync", m_window });
}

void AtSpiTest::cleanupTestCase()
{
    // In the reverse order of starting, so the program ends while its buses and display still
    // exist. A process that was not started, as after a skip, is passed over. One that ignores the
    // request for five seconds is killed.
    for (QProcess *process : { &m_program, &m_sessionBus, &m_xvfb }) {
        if (process->state() == QProcess::NotRunning)
            continue;
        process->terminate();
        if (!process->waitForFinished(5000))
            process->kill();
    }
}

void AtSpiTest::init()
{
    // A failure in init() keeps the test function from running, so a program that ended during an
    // earlier test is reported here rather than as a row of time-outs.
    QVERIFY(m_program.state() == QProcess::Running);
}

void AtSpiTest::record(const QDBusMessage &message)
{
    const QVariantList arguments = message.arguments();
    // The four arguments read below have to be there; arguments after the fourth are ignored.
    if (arguments.size() < 4)
        return;
    Event event;
    event.member = message.member();
    event.kind = arguments.at(0).toString();
    event.detail1 = arguments.at(1).toInt();
    event.detail2 = arguments.at(2).toInt();
    // The fourth argument comes wrapped as a D-Bus variant. Unwrapped, a string is seen as one by
    // Event::text(), while a structure such as an object reference is not.
    event.data = arguments.at(3).value<QDBusVariant>().variant();
    event.sender = message.service();
    event.path = message.path();
    m_events << event;
}

// An error or a time-out comes back as a reply of another type and does not fail the test by
// itself. As record() can run while this waits, m_events may grow during a call: code that walks
// the log makes no calls inside its loop.
QDBusMessage AtSpiTest::call(const Node &node, const QString &interface, const QString &method,
    const QVariantList &arguments)
{
    QDBusMessage message
        = QDBusMessage::createMethodCall(node.service, node.path, interface, method);
    message.setArguments(arguments);
    // The events that the program sends meanwhile are recorded as they come.
    return m_bus->call(message, QDBus::BlockWithGui, callTimeoutMs);
}

// A failed call gives an invalid QVariant, which callers read as an empty string or 0. A time-out
// and a missing property look the same to them.
QVariant AtSpiTest::property(const Node &node, const QString &interface, const QString &name)
{
    const QDBusMessage reply = call(node, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"), { interface, name });
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant();
}

// Gives an empty list on an error as well as for an object without children, so a walk over the
// tree passes by an object that vanished meanwhile.
QList<Node> AtSpiTest::children(const Node &node)
{
    const QDBusMessage reply = call(node, accessibleInterface, QStringLiteral("GetChildren"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return nodesFrom(reply.arguments().at(0));
}

std::optional<Node> AtSpiTest::find(const QString &accessibleName, const QString &roleName)
{
    // The children of the registry's root are the applications on the bus. The program is picked
    // by name once and then remembered.
    if (!m_application) {
        for (const Node &application : children({ registryService, rootPath })) {
            if (name(application) == QLatin1String("Tandemlark"))
                m_application = application;
        }
        if (!m_application)
            return std::nullopt;
    }
    // Breadth first: nodes are taken from the front and their children added at the back, so of
    // two matches the one nearer the root is found. The limit of 500 keeps a poll from going on
    // without end, since each visited node costs at least one D-Bus call.
    QList<Node> pending { *m_application };
    for (int visited = 0; !pending.isEmpty() && visited < 500; ++visited) {
        const Node node = pending.takeFirst();
        // The role is asked only when the name fits, which saves a call for the other nodes. The
        // application object itself is not a possible answer.
        if (name(node) == accessibleName && node.path != m_application->path) {
            const QString found = role(node);
            // Without a role, a label "Password:" is passed over and the search goes on to the box
            // that bears the same name. With one, such as "push button", only that role will do.
            if (roleName.isEmpty() ? found != QLatin1String("label") : found == roleName)
                return node;
        }
        pending += children(node);
    }
    return std::nullopt;
}

// Returns when xdotool has ended, which does not mean that the program has handled the keys.
// Callers therefore wait for an effect, such as a character count or an event, before they check
// anything.
void AtSpiTest::xdotool(const QStringList &arguments)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The private display, so that no key goes to the desktop the test is run from.
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("xdotool"), arguments);
    // A failed QVERIFY leaves this helper, not the test that called it; the test goes on and has
    // to ask QTest::currentTestFailed() if it must stop.
    QVERIFY(tool.waitForFinished(callTimeoutMs));
    QCOMPARE(tool.exitCode(), 0);
}

bool AtSpiTest::focusEventFor(const Node &node) const
{
    for (const Event &event : m_events) {
        // The path has to be that of the node itself, so a focus event of one of its children does
        // not count.
        if (event.path == node.path && event.member == QLatin1String("Focus"))
            return true;
    }
    return false;
}

// The way a screen reader moves the focus; the program answers with a focus event.
void AtSpiTest::focus(const Node &node)
{
    // Cleared before the call, or a focus event from an earlier visit to the same object would end
    // the wait at once. An index into the log taken before focus() means nothing after it.
    m_events.clear();
    const QDBusMessage reply
        = call(node, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GrabFocus"));
    QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
    QTRY_VERIFY_WITH_TIMEOUT(focusEventFor(node), callTimeoutMs);
}

// What Orca speaks of a text box that takes the focus: the text runs of equal attributes,
// joined from the first to the last, from offset 0 to the character count.
QString AtSpiTest::heardOnFocus(const Node &node)
{
    const int count = property(node, textInterface, "CharacterCount").toInt();
    int first = -1;
    int last = -1;
    for (int offset = 0, runs = 0; offset < count && runs <= count; ++runs) {
        const QDBusMessage run = call(node, textInterface, "GetAttributeRun", { offset, false });
        // The answer holds the attributes, then the start and the end. A failure gives a text that
        // no box holds, so the caller's comparison fails and shows the offset.
        if (run.type() != QDBusMessage::ReplyMessage || run.arguments().size() < 3)
            return QStringLiteral("(no attribute run at %1)").arg(offset);
        const int start = run.arguments().at(1).toInt();
        const int end = run.arguments().at(2).toInt();
        if (first < 0)
            first = qMax(start, offset);
        last = end;
        offset = qMax(end, offset + 1);
    }
    // An empty box has no runs, so there is nothing to ask for.
    if (first < 0)
        return {};
    return call(node, textInterface, "GetText", { first, last }).arguments().value(0).toString();
}

QString AtSpiTest::eventLog(qsizetype from) const
{
    QStringList lines;
    for (qsizetype i = from; i < m_events.size(); ++i)
        lines << m_events.at(i).line();
    return lines.join(u'\n');
}

void AtSpiTest::password_noEventOrTextHoldsACharacterOfIt()
{
    const QString password = QStringLiteral("Tr0ub4dor");
    const std::optional<Node> box = find(QStringLiteral("Password:"));
    QVERIFY(box);
    focus(*box);
    // Taken after focus(), which empties the log, and before the first key, so that the range
    // covers the typing and nothing earlier.
    const qsizetype typingFrom = m_events.size();
    xdotool({ "type", "--delay", "20", password });
    // Counts the text changes of this one box since the typing began; the comparison adds 0 or 1
    // for each event. It is called again at each poll and so sees events that came in meanwhile.
    const auto textEvents = [this, &box, typingFrom](const QString &kind) {
        qsizetype count = 0;
        for (qsizetype i = typingFrom; i < m_events.size(); ++i) {
            const Event &event = m_events.at(i);
            count += event.path == box->path && event.member == QLatin1String("TextChanged")
                && event.kind == kind;
        }
        return count;
    };
    // One insertion a key, each told as one "*".
    QTRY_COMPARE_WITH_TIMEOUT(textEvents("insert"), password.size(), callTimeoutMs);
    // Looks at the events of all objects, not just the box, for each single character of the
    // password. An ordinary text with an "o" or an "r" in it would fail this, which is why the
    // range must not reach back before the typing.
    const auto checkEventsSince = [this, &box, &password](qsizetype from) {
        for (qsizetype i = from; i < m_events.size(); ++i) {
            const Event &event = m_events.at(i);
            for (const QChar character : password)
                QVERIFY2(!event.text().contains(character), qPrintable(event.line()));
            if (event.path == box->path && event.member == QLatin1String("TextChanged")) {
                QVERIFY2(!event.text().isEmpty(), qPrintable(event.line()));
                // As many stars as the event has characters: "*" for one key, and "********" with
                // a detail2 of 8 when the last eight characters are deleted at once.
                QCOMPARE(event.text(), QString(event.text().size(), u'*'));
                QCOMPARE(event.detail2, event.text().size());
            }
        }
    };
    checkEventsSince(typingFrom);
    // A failed check inside the lambda leaves only the lambda, so the test has to ask here and
    // stop. The log is printed first, as the printing further down is not reached then.
    if (QTest::currentTestFailed()) {
        qInfo("the events while the password was typed:\n%s", qPrintable(eventLog(typingFrom)));
        return;
    }
    // An end of -1 stands for the end of the text, so this asks for all of it.
    QCOMPARE(call(*box, textInterface, "GetText", { 0, -1 }).arguments().value(0).toString(),
        QString(password.size(), u'*'));
    // Reading by line is another way to the same text, and it has to be masked too. Offset 2 lies
    // inside the nine characters, and the box is a single line.
    const QDBusMessage line
        = call(*box, textInterface, "GetTextAtOffset", { 2, lineStartBoundary });
    QCOMPARE(line.arguments().value(0).toString(), QString(password.size(), u'*'));
    // Three characters in a row, not single ones: "Password:" itself has the "o", "r" and "d" of
    // the password in it.
    QVERIFY(!name(*box).contains(password.left(3)));
    QVERIFY(!description(*box).contains(password.left(3)));

    // One character taken back, then all of them.
    xdotool({ "key", "BackSpace" });
    QTRY_COMPARE_WITH_TIMEOUT(textEvents("delete"), 1, callTimeoutMs);
    xdotool({ "key", "ctrl+a", "BackSpace" });
    QTRY_COMPARE_WITH_TIMEOUT(textEvents("delete"), 2, callTimeoutMs);

    qInfo("the events while the password was typed:\n%s", qPrintable(eventLog(typingFrom)));
    // The same range once more, which now includes the deletions; they carry the removed text and
    // could give it away just as insertions could.
    checkEventsSince(typingFrom);
    QCOMPARE(property(*box, textInterface, "CharacterCount").toInt(), 0);
}

void AtSpiTest::textBoxes_aScreenReaderGetsTheWholeTextOnFocus_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("text");
    QTest::newRow("POP server") << "POP Server:" << QString() << "pop.example.net";
    QTest::newRow("SMTP server") << "SMTP Server:" << QString() << "127.0.0.1";
    QTest::newRow("user name typed") << "Username:"
                                     << "alice@example.net"
                                     << "alice@example.net";
    // Added to what the box already holds: 15 characters and 5 typed make the 20 expected. The box
    // keeps the port afterwards, so the row for the plain POP server has to come first.
    QTest::newRow("POP server with a port typed") << "POP Server:"
                                                  << ":1101"
                                                  << "pop.example.net:1101";
    // The name and the content differ in one capital letter, and find() compares exactly, so the
    // first column is the name and not the text.
    QTest::newRow("POP status") << "POP status" << QString() << "POP Status";
    QTest::newRow("SMTP status") << "SMTP status" << QString() << "SMTP Status";
}

void AtSpiTest::textBoxes_aScreenReaderGetsTheWholeTextOnFocus()
{
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, text);
    const std::optional<Node> node = find(box);
    QVERIFY(node);
    if (!typed.isEmpty()) {
        focus(*node);
        // Puts the caret behind the existing text and drops a selection, so that what is typed is
        // appended and does not replace it.
        xdotool({ "key", "End" });
        xdotool({ "type", "--delay", "20", typed });
        QTRY_COMPARE_WITH_TIMEOUT(property(*node, textInterface, "CharacterCount").toInt(),
            int(text.size()), callTimeoutMs);
        // Away and back, as a user comes back to what was typed.
        focus(*find(QStringLiteral("Get Mail"), QStringLiteral("push button")));
    }
    focus(*node);
    const int caret = property(*node, textInterface, "CaretOffset").toInt();
    // The caret may stand behind the last character, at an offset equal to the length. The line
    // found there still has to be the whole text, not an empty one.
    const QDBusMessage line
        = call(*node, textInterface, "GetTextAtOffset", { caret, lineStartBoundary });
    // Only printed below; what is selected on focus is not checked.
    const QDBusMessage selection = call(*node, textInterface, "GetSelection", { 0 });
    qInfo("%s on focus: text '%s', caret %d, line at the caret '%s' (%d-%d), selection %d-%d",
        qPrintable(box),
        qPrintable(
            call(*node, textInterface, "GetText", { 0, -1 }).arguments().value(0).toString()),
        caret, qPrintable(line.arguments().value(0).toString()), line.arguments().value(1).toInt(),
        line.arguments().value(2).toInt(), selection.arguments().value(0).toInt(),
        selection.arguments().value(1).toInt());
    QCOMPARE(
        call(*node, textInterface, "GetText", { 0, -1 }).arguments().value(0).toString(), text);
    QCOMPARE(property(*node, textInterface, "CharacterCount").toInt(), int(text.size()));
    QVERIFY(caret >= 0 && caret <= text.size());
    QCOMPARE(line.arguments().value(0).toString(), text);
    QCOMPARE(line.arguments().value(1).toInt(), 0);
    QCOMPARE(line.arguments().value(2).toInt(), int(text.size()));
    // The same text again, reached by way of the attribute runs instead of one request for
    // everything.
    QCOMPARE(heardOnFocus(*node), text);
}

void AtSpiTest::driveList_givesTheShownVolumeAsItsText()
{
    const std::optional<Node> list = find(QStringLiteral("Drive"));
    QVERIFY(list);
    focus(*list);
    // In a chroot whose root is no mount point the mount table names no volume for it: the
    // list shows "/" then, the root every system has.
    const QStorageInfo storage(QDir(m_work.path()).filePath("app"));
    // The mount point of the file system that holds the program's working folder: with /tmp
    // mounted on its own this is "/tmp", otherwise often "/".
    const QString volume = storage.isValid() && !storage.rootPath().isEmpty() ? storage.rootPath()
                                                                              : QStringLiteral("/");
    QCOMPARE(
        call(*list, textInterface, "GetText", { 0, -1 }).arguments().value(0).toString(), volume);
    // The volume belongs to the text and the name stays as it is, so a reader can tell what the
    // list is for as well as what it shows.
    QCOMPARE(name(*list), QStringLiteral("Drive"));
}

void AtSpiTest::folderList_saysWhichFolderIsOpenOnEnteringAndOnReturn()
{
    const std::optional<Node> list = find(QStringLiteral("Outbox folder"));
    QVERIFY(list);
    // Walks backwards and so gives the latest focus event at or after the index, or nothing when
    // there is none yet. That is what lets the waits below poll it.
    const auto focusedEntry = [this](qsizetype from) -> std::optional<Node> {
        for (qsizetype i = m_events.size() - 1; i >= from; --i) {
            const Event &event = m_events.at(i);
            if (event.member == QLatin1String("Focus"))
                return Node { event.sender, event.path };
        }
        return std::nullopt;
    };

    // Tab from the SMTP server box, the one before the list.
    focus(*find(QStringLiteral("SMTP Server:")));
    // Otherwise the focus event of the SMTP server box would be found first and taken for an entry
    // of the list.
    m_events.clear();
    xdotool({ "key", "Tab" });
    // The list's focus goes on to its open entry.
    QTRY_VERIFY_WITH_TIMEOUT(focusedEntry(0) && focusedEntry(0)->path != list->path, callTimeoutMs);
    // Read again after the wait, since the events may have moved on from the list to its entry
    // while it was polling.
    std::optional<Node> entry = focusedEntry(0);
    qInfo("entering the list: %s, '%s'", qPrintable(name(*entry)), qPrintable(description(*entry)));
    QCOMPARE(name(*entry), QStringLiteral("app"));
    QVERIFY2(description(*entry).contains(QLatin1String("open folder")),
        qPrintable(description(*entry)));

    // Down to alpha, which is not open, then Return opens it.
    const qsizetype downFrom = m_events.size();
    xdotool({ "key", "Down" });
    QTRY_VERIFY_WITH_TIMEOUT(focusedEntry(downFrom), callTimeoutMs);
    entry = focusedEntry(downFrom);
    QCOMPARE(name(*entry), QStringLiteral("alpha"));
    QVERIFY2(!description(*entry).contains(QLatin1String("open folder")),
        qPrintable(description(*entry)));
    // The entry is called alpha before and after Return, so its name cannot show that anything
    // happened. A new focus event and the changed description do.
    const qsizetype returnFrom = m_events.size();
    xdotool({ "key", "Return" });
    QTRY_VERIFY_WITH_TIMEOUT(focusedEntry(returnFrom), callTimeoutMs);
    entry = focusedEntry(returnFrom);
    qInfo("after Return: %s, '%s'", qPrintable(name(*entry)), qPrintable(description(*entry)));
    QCOMPARE(name(*entry), QStringLiteral("alpha"));
    QVERIFY2(description(*entry).contains(QLatin1String("open folder")),
        qPrintable(description(*entry)));
}

void AtSpiTest::messageBox_saysItsKindAndItsWholeText()
{
    // Send Mail with no SMTP server warns.
    const std::optional<Node> server = find(QStringLiteral("SMTP Server:"));
    QVERIFY(server);
    focus(*server);
    // Emptied by keys as a user would do it; the wait below makes sure the program has taken them
    // before the button is pressed.
    xdotool({ "key", "ctrl+a", "BackSpace" });
    QTRY_COMPARE_WITH_TIMEOUT(
        property(*server, textInterface, "CharacterCount").toInt(), 0, callTimeoutMs);
    focus(*find(QStringLiteral("Send Mail"), QStringLiteral("push button")));
    xdotool({ "key", "space" });

    // Assigned inside the polled condition, so after the wait it holds the box that the last
    // search found.
    std::optional<Node> box;
    QTRY_VERIFY_WITH_TIMEOUT(
        (box = find(QStringLiteral("Warning: Tandemlark"))).has_value(), callTimeoutMs);
    qInfo("the box: %s '%s'", qPrintable(role(*box)), qPrintable(name(*box)));
    // Its text is there whole, a label named by it.
    QStringList labels;
    QList<Node> pending = children(*box);
    // Collects all the labels of the box instead of stopping at the first, since the comparison
    // below wants exactly one, holding the whole message.
    while (!pending.isEmpty()) {
        const Node node = pending.takeFirst();
        if (role(node) == QLatin1String("label"))
            labels << name(node);
        pending += children(node);
    }
    QCOMPARE(labels, QStringList { QStringLiteral("Enter Smtp server name!") });
    xdotool({ "key", "Return" });
    // Keys typed while the box is still open would go to it, so its disappearance is awaited
    // before the window gets the focus back.
    QTRY_VERIFY_WITH_TIMEOUT(!find(QStringLiteral("Warning: Tandemlark")), callTimeoutMs);
    // No window manager gives the keyboard back to the window.
    xdotool({ "windowfocus", "--sync", m_window });

    focus(*server);
    xdotool({ "type", "127.0.0.1" });
    QTRY_COMPARE_WITH_TIMEOUT(
        property(*server, textInterface, "CharacterCount").toInt(), 9, callTimeoutMs);
}

// Without a GUI application object the test itself needs no display, which matters because the
// only one it uses is started in initTestCase(). The event loop that D-Bus needs is there all the
// same.
QTEST_GUILESS_MAIN(AtSpiTest)
#include "tst_atspi.moc"
