// SPDX-License-Identifier: GPL-3.0-or-later
// The real program in a real X window, used as a person would: the POP3 server, user name
// and password are typed, Alt+G fetches the mail, the outbox folder is chosen with the
// keyboard in the folder picker and Send Mail is clicked with the mouse. The servers listen
// on the program's own ports (110 and 25) on a loopback address of their own; ctest runs this
// in a network namespace of its own (tests/run-test --net), where any user may bind them and
// no server of the machine is in the way. It saves a screenshot when it fails.
//
// The secure sessions (pop3s:// and smtps://, on ports 995 and 465) need the program to trust
// the test's own certificate authority, and the program has no setting for that: a user adds
// an authority system-wide (update-ca-certificates), and so does this test, inside a private
// mount namespace (tests/run-test --mount), where a copy of /etc/ssl/certs with the test CA
// added is bind-mounted over the real one. Nothing of the machine changes.
#include "support/Dovecot.h"
#include "support/SmtpSink.h"
#include "support/TestPki.h"
#include "support/TlsServers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <functional>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>

using namespace tandemlark::test;

namespace {

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

const char *const systemCertificates = "/etc/ssl/certs";

// Empty on success, else what failed (with the tool's own words).
QString runTool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit
        || tool.exitCode() != 0) {
        return QStringLiteral("%1 %2 failed: %3")
            .arg(program, arguments.join(u' '), QString::fromLocal8Bit(tool.readAll()));
    }
    return {};
}

// What a symbolic link holds, such as a namespace's "mnt:[4026531832]"; empty if unreadable.
QByteArray linkText(const char *path)
{
    char text[256] = {};
    const ssize_t size = ::readlink(path, text, sizeof text - 1);
    return size > 0 ? QByteArray(text, size) : QByteArray();
}

// Trusts the CA system-wide for this process and its children, the way Debian's
// update-ca-certificates would: the certificate in the hashed folder that OpenSSL looks up on
// demand (and that Qt's OpenSSL backend hands to it), and in the bundle ca-certificates.crt.
// It works on a copy in copyFolder, bind-mounted over the real folder, so only this test's
// mount namespace sees it. Empty on success, else why it could not be done.
QString trustSystemWide(const TestCertificate &ca, const QString &copyFolder)
{
    if (!QString::fromLocal8Bit(qgetenv("TANDEMLARK_PRIVATE_NAMESPACE"))
             .contains(QLatin1String("--mount"))) {
        return QStringLiteral("no private mount namespace, and the test CA must not be added to "
                              "this machine's trust store");
    }
    // Where init's namespace can be read (root), it must not be this one: the variable alone
    // might have been set by hand.
    const QByteArray initNamespace = linkText("/proc/1/ns/mnt");
    if (!initNamespace.isEmpty() && initNamespace == linkText("/proc/self/ns/mnt"))
        return QStringLiteral("this is the machine's own mount namespace");
    // Nothing mounted here may reach the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("mounts could not be made private: %1").arg(qt_error_string(errno));
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        return QStringLiteral("openssl is not installed (scripts/install-deps test)");
    QString failed = runTool(QStringLiteral("cp"),
        { QStringLiteral("-R"), QStringLiteral("-P"),
            QString::fromLatin1(systemCertificates) + QStringLiteral("/."), copyFolder });
    if (!failed.isEmpty())
        return failed;
    if (!QFile::copy(ca.certificatePath, copyFolder + QStringLiteral("/tandemlark-test-ca.pem")))
        return QStringLiteral("cannot copy the test CA into %1").arg(copyFolder);
    failed = runTool(openssl, { QStringLiteral("rehash"), copyFolder });
    if (!failed.isEmpty())
        return failed;
    // The copied bundle may be a link into the machine's own files: it is rewritten as a file
    // of the copy's own, never appended to through the link.
    const QString bundlePath = copyFolder + QStringLiteral("/ca-certificates.crt");
    QByteArray bundle;
    if (QFile existing(bundlePath); existing.open(QIODevice::ReadOnly))
        bundle = existing.readAll();
    QFile::remove(bundlePath);
    QFile rewritten(bundlePath);
    if (!rewritten.open(QIODevice::NewOnly) || rewritten.write(bundle + ca.certificate.toPem()) < 0)
        return QStringLiteral("cannot add the test CA to %1").arg(bundlePath);
    rewritten.close();
    if (::mount(QFile::encodeName(copyFolder).constData(), systemCertificates, nullptr, MS_BIND,
            nullptr)
        != 0) {
        return QStringLiteral("cannot bind-mount over %1: %2")
            .arg(QLatin1String(systemCertificates), qt_error_string(errno));
    }
    return {};
}

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void userFetchesAndSendsMail();
    void userFetchesAndSendsMailOverTls();

private:
    // Starts a copy of the program in a work folder of its own, whose only subfolder is an
    // outbox with two files; returns the start folder (empty on failure) and sets m_window.
    QString startProgram(const QString &name);
    void stopProgram();
    // Types the POP3 server, user name and password and presses Alt+G.
    void getMail(const QString &server);
    // Types the SMTP server, picks the outbox in the folder picker and clicks Send Mail.
    void sendMail(const QString &server);

    QByteArray xdotool(const QStringList &arguments);
    void type(const QString &text) { xdotool({ "type", "--delay", "15", text }); }
    void key(const QString &keys)
    {
        xdotool(QStringList { "key", "--delay", "40" } + keys.split(u' '));
    }
    void saveScreenshot();

    QTemporaryDir m_work;
    QString m_display;
    QProcess m_xvfb;
    QProcess m_program;
    QString m_address;
    QByteArray m_window;
};

void EndToEndTest::initTestCase()
{
    for (const char *tool : { "Xvfb", "xdotool", "import" }) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps test)")
                                 .arg(QLatin1String(tool))));
    }
    // A loopback address of this run's own, so that nothing else on ports 110 and 25 is hit.
    auto *random = QRandomGenerator::global();
    m_address = QStringLiteral("127.%1.%2.%3")
                    .arg(random->bounded(1, 250))
                    .arg(random->bounded(1, 250))
                    .arg(random->bounded(2, 250));
    for (const quint16 port : { 110, 25 }) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(m_address), port))
            QSKIP(
                qPrintable(QStringLiteral("cannot listen on %1 port %2 (%3); ctest runs this test "
                                          "in a private network namespace")
                               .arg(m_address)
                               .arg(port)
                               .arg(probe.errorString())));
    }
    m_display = QStringLiteral(":%1").arg(random->bounded(200, 900));
    m_xvfb.start(
        QStringLiteral("Xvfb"), { m_display, "-screen", "0", "800x600x24", "-nolisten", "tcp" });
    QVERIFY(m_xvfb.waitForStarted());
    QVERIFY(waitFor(
        [this] {
            QProcess probe;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), m_display);
            probe.setProcessEnvironment(env);
            probe.start(QStringLiteral("xdotool"), { "getdisplaygeometry" });
            return probe.waitForFinished(2000) && probe.exitCode() == 0;
        },
        10000));
}

void EndToEndTest::cleanupTestCase()
{
    stopProgram();
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        m_xvfb.waitForFinished(3000);
    }
}

void EndToEndTest::cleanup()
{
    if (QTest::currentTestFailed() && m_program.state() != QProcess::NotRunning)
        saveScreenshot();
    stopProgram();
}

void EndToEndTest::stopProgram()
{
    if (m_program.state() != QProcess::NotRunning) {
        m_program.terminate();
        if (!m_program.waitForFinished(3000))
            m_program.kill();
    }
}

QByteArray EndToEndTest::xdotool(const QStringList &arguments)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), arguments);
    tool.waitForFinished(10000);
    return tool.readAllStandardOutput();
}

void EndToEndTest::saveScreenshot()
{
    const QString path
        = QDir::current().absoluteFilePath(QStringLiteral("tst_endtoend-failure.png"));
    QProcess shot;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    shot.setProcessEnvironment(env);
    shot.start(QStringLiteral("import"), { "-window", "root", path });
    shot.waitForFinished(10000);
    qWarning("screenshot of the failure: %s", qPrintable(path));
}

QString EndToEndTest::startProgram(const QString &name)
{
    // The program keeps its inbox beside itself, so it runs from a copy in the work folder.
    const QString binary = QString::fromLocal8Bit(qgetenv("TANDEMLARK_BINARY"));
    if (!QFile::exists(binary)) {
        qWarning("TANDEMLARK_BINARY does not name the program");
        return {};
    }
    const QString folder = m_work.filePath(name);
    const QString programCopy = folder + QStringLiteral("/tandemlark");
    const QString start = folder + QStringLiteral("/home");
    if (!QDir().mkpath(start + QStringLiteral("/outbox")) || !QFile::copy(binary, programCopy))
        return {};
    for (int i = 1; i <= 2; ++i) {
        QFile file(start + QStringLiteral("/outbox/%1.eml").arg(i));
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write("From: Me <me@example.org>\r\nTo: friend" + QByteArray::number(i)
            + "@example.com\r\nSubject: hello\r\n\r\nmessage " + QByteArray::number(i) + "\r\n");
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_program.setProcessEnvironment(env);
    m_program.setWorkingDirectory(start);
    m_program.start(programCopy, {});
    if (!m_program.waitForStarted())
        return {};
    m_window.clear();
    const bool shown = waitFor(
        [&] {
            m_window
                = xdotool({ "search", "--name", "^Tandemlark$" }).trimmed().split('\n').value(0);
            return !m_window.isEmpty();
        },
        15000);
    if (!shown) {
        qWarning("the program's window did not appear");
        return {};
    }
    QTest::qWait(500);
    xdotool({ "windowfocus", "--sync", QString::fromLatin1(m_window) });
    return start;
}

void EndToEndTest::getMail(const QString &server)
{
    // Focus starts on Get Mail; Tab goes on to the POP status box, then the server box.
    key(QStringLiteral("Tab Tab ctrl+a"));
    type(server);
    key(QStringLiteral("Tab"));
    type(Dovecot::user);
    key(QStringLiteral("Tab"));
    type(Dovecot::password);
    key(QStringLiteral("alt+g"));
}

void EndToEndTest::sendMail(const QString &server)
{
    // From the password box, Tab goes on to the SMTP server box and the folder picker; End
    // and Enter open the outbox.
    key(QStringLiteral("Tab ctrl+a"));
    type(server);
    key(QStringLiteral("Tab End Return"));
    QTest::qWait(300);

    // Click Send Mail: the window's client area holds it at (168, 360) to (241, 385).
    const QList<QByteArray> geometry
        = xdotool({ "getwindowgeometry", "--shell", QString::fromLatin1(m_window) }).split('\n');
    int x = 0;
    int y = 0;
    for (const QByteArray &line : geometry) {
        if (line.startsWith("X="))
            x = line.mid(2).toInt();
        if (line.startsWith("Y="))
            y = line.mid(2).toInt();
    }
    xdotool({ "mousemove", "--sync", QString::number(x + 200), QString::number(y + 372) });
    xdotool({ "click", "1" });
}

namespace {

const QList<QByteArray> mailbox = {
    "From: a@example.com\nTo: me@example.org\nSubject: one\n\nfirst\n",
    "From: b@example.com\nTo: me@example.org\nSubject: two\n\n.dot\n",
    "From: c@example.com\nTo: me@example.org\nSubject: three\n\nthird\n",
};

bool inboxHolds(const QString &inbox, qsizetype count)
{
    return QDir(inbox).entryList({ QStringLiteral("[0-9]*.eml") }, QDir::Files).size() == count;
}

} // namespace

void EndToEndTest::userFetchesAndSendsMail()
{
    Dovecot dovecot;
    const QString dovecotError = dovecot.start(m_address, 110);
    QVERIFY2(dovecotError.isEmpty(), qPrintable(dovecotError));
    QVERIFY(dovecot.deliver(mailbox));
    SmtpSink sink;
    const QString sinkError = sink.start(m_address, 25);
    QVERIFY2(sinkError.isEmpty(), qPrintable(sinkError));

    const QString start = startProgram(QStringLiteral("plain"));
    QVERIFY(!start.isEmpty());

    getMail(m_address);
    const QString inbox = QFileInfo(start).path() + QStringLiteral("/Inbox");
    QVERIFY2(waitFor([&] { return inboxHolds(inbox, mailbox.size()); }, 30000),
        "the inbox did not fill");
    QTRY_COMPARE_WITH_TIMEOUT(dovecot.messageCount(), 0, 10000);
    QFile second(inbox + QStringLiteral("/2.eml"));
    QVERIFY(second.open(QIODevice::ReadOnly));
    QCOMPARE(second.readAll(), withCrLf(mailbox[1]) + "\r\n");

    sendMail(m_address);
    QVERIFY2(waitFor([&] { return sink.receivedCount() == 2; }, 30000),
        "the SMTP server did not receive both files");
    const QList<SmtpSink::Received> received = sink.received();
    QCOMPARE(received[0].mailFrom, QByteArray("me@example.org"));
    QCOMPARE(received[0].rcptTo, QByteArrayList({ "friend1@example.com" }));
    QCOMPARE(received[1].rcptTo, QByteArrayList({ "friend2@example.com" }));
    QVERIFY(QFile::exists(start + QStringLiteral("/outbox/smtp.log")));
}

// pop3s:// against a Dovecot that refuses logins without TLS, then smtps:// with a login, both
// on the program's own default ports, with the test CA trusted only through the system store.
void EndToEndTest::userFetchesAndSendsMailOverTls()
{
    TestPki pki(m_address);
    const QString made = pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const QString certificates = m_work.filePath(QStringLiteral("etc-ssl-certs"));
    QVERIFY(QDir().mkpath(certificates));
    const QString notTrusted = trustSystemWide(pki.ca(), certificates);
    if (!notTrusted.isEmpty())
        QSKIP(qPrintable(QStringLiteral("cannot trust the test CA system-wide: ") + notTrusted));
    bool mounted = true;
    const auto untrust = qScopeGuard([&] {
        if (mounted)
            ::umount2(systemCertificates, MNT_DETACH);
    });
    // Both forms of the store now vouch for the server: the hashed folder alone and the bundle.
    const QString serverCertificate = pki.server(TestPki::Server::Good).certificatePath;
    for (const QStringList &store :
        { QStringList { "-no-CAfile", "-CApath", QString::fromLatin1(systemCertificates) },
            QStringList { "-no-CApath", "-CAfile",
                QString::fromLatin1(systemCertificates) + "/ca-certificates.crt" } }) {
        const QString verified = runTool(QStringLiteral("openssl"),
            QStringList { "verify", "-no-CAstore" } + store + QStringList { serverCertificate });
        QVERIFY2(verified.isEmpty(), qPrintable(verified));
    }

    const TestCertificate &good = pki.server(TestPki::Server::Good);
    Dovecot dovecot;
    dovecot.requireTls(good.certificatePath, good.keyPath, 995);
    const QString dovecotError = dovecot.start(m_address, 110);
    QVERIFY2(dovecotError.isEmpty(), qPrintable(dovecotError));
    QVERIFY(dovecot.deliver(mailbox));
    TlsSmtpServer smtp(good, TlsLoopbackServer::Mode::Implicit, m_address, 465);
    QVERIFY2(smtp.listenError().isEmpty(), qPrintable(smtp.listenError()));
    // The Download Mail frame's account logs in for sending too, as with a provider.
    smtp.acceptedUser = Dovecot::user.toUtf8();
    smtp.acceptedPassword = Dovecot::password.toUtf8();

    const QString start = startProgram(QStringLiteral("secure"));
    QVERIFY(!start.isEmpty());

    getMail(QStringLiteral("pop3s://") + m_address);
    const QString inbox = QFileInfo(start).path() + QStringLiteral("/Inbox");
    QVERIFY2(waitFor([&] { return inboxHolds(inbox, mailbox.size()); }, 30000),
        "the inbox did not fill over pop3s://");
    QTRY_COMPARE_WITH_TIMEOUT(dovecot.messageCount(), 0, 10000);
    for (int i = 0; i < mailbox.size(); ++i) {
        QFile stored(inbox + QStringLiteral("/%1.eml").arg(i + 1));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), withCrLf(mailbox[i]) + "\r\n");
    }
    const QRegularExpression login(
        QStringLiteral("pop3-login: Info: Login: user=<tester>, method=PLAIN, .*lip=%1,.*\\bTLS\\b")
            .arg(QRegularExpression::escape(m_address)));
    QTRY_VERIFY2(login.match(dovecot.log()).hasMatch(), qPrintable(dovecot.log()));

    sendMail(QStringLiteral("smtps://") + m_address);
    QVERIFY2(waitFor([&] { return smtp.messages.size() == 2; }, 30000),
        "the TLS SMTP server did not receive both files");
    QCOMPARE(smtp.loginsAccepted, 1);
    QCOMPARE(smtp.loginsRefused, 0);
    QCOMPARE(smtp.transport().handshakesDone, 1);
    for (const QByteArray &line : std::as_const(smtp.lines))
        QVERIFY2(line.startsWith("tls "), line.constData());
    QVERIFY(smtp.messages[0].contains("To: friend1@example.com\r\n"));
    QVERIFY(smtp.messages[1].contains("To: friend2@example.com\r\n"));
    QFile log(start + QStringLiteral("/outbox/smtp.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    QVERIFY2(logged.contains("AUTH PLAIN ****"), logged.constData());
    const QByteArray password = Dovecot::password.toUtf8();
    QVERIFY(!logged.contains(password));
    QVERIFY(
        !logged.contains(QByteArray('\0' + Dovecot::user.toUtf8() + '\0' + password).toBase64()));

    // The real trust store never held the test CA.
    QVERIFY(::umount2(systemCertificates, MNT_DETACH) == 0);
    mounted = false;
    QFile bundle(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
    QVERIFY(bundle.open(QIODevice::ReadOnly));
    QVERIFY(!bundle.readAll().contains(pki.ca().certificate.toPem()));
}

QTEST_GUILESS_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
