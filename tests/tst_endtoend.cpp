// The real program in a real X window, used as a person would: the POP3 server, user name
// and password are typed, Alt+G fetches the mail, the outbox folder is chosen with the
// keyboard in the folder picker and Send Mail is clicked with the mouse. The servers listen
// on the program's own ports (110 and 25) on a loopback address of their own; ctest runs this
// in a network namespace of its own (tests/run-test --net), where any user may bind them and
// no server of the machine is in the way. It saves a screenshot when it fails.
#include "support/Dovecot.h"
#include "support/SmtpSink.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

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

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void userFetchesAndSendsMail();

private:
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
    if (m_program.state() != QProcess::NotRunning) {
        m_program.terminate();
        if (!m_program.waitForFinished(3000))
            m_program.kill();
    }
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        m_xvfb.waitForFinished(3000);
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

void EndToEndTest::userFetchesAndSendsMail()
{
    Dovecot dovecot;
    const QString dovecotError = dovecot.start(m_address, 110);
    QVERIFY2(dovecotError.isEmpty(), qPrintable(dovecotError));
    const QList<QByteArray> mailbox = {
        "From: a@example.com\nTo: me@example.org\nSubject: one\n\nfirst\n",
        "From: b@example.com\nTo: me@example.org\nSubject: two\n\n.dot\n",
        "From: c@example.com\nTo: me@example.org\nSubject: three\n\nthird\n",
    };
    QVERIFY(dovecot.deliver(mailbox));
    SmtpSink sink;
    const QString sinkError = sink.start(m_address, 25);
    QVERIFY2(sinkError.isEmpty(), qPrintable(sinkError));

    // The program keeps its inbox beside itself, so it runs from a copy in the work folder;
    // it starts in a folder whose only subfolder is the outbox.
    const QString binary = QString::fromLocal8Bit(qgetenv("TANDEMLARK_BINARY"));
    QVERIFY2(QFile::exists(binary), "TANDEMLARK_BINARY names the program");
    const QString programCopy = m_work.filePath(QStringLiteral("tandemlark"));
    QVERIFY(QFile::copy(binary, programCopy));
    const QString start = m_work.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(start + QStringLiteral("/outbox")));
    for (int i = 1; i <= 2; ++i) {
        QFile file(start + QStringLiteral("/outbox/%1.eml").arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("From: Me <me@example.org>\r\nTo: friend" + QByteArray::number(i)
            + "@example.com\r\nSubject: hello\r\n\r\nmessage " + QByteArray::number(i) + "\r\n");
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_program.setProcessEnvironment(env);
    m_program.setWorkingDirectory(start);
    m_program.start(programCopy, {});
    QVERIFY(m_program.waitForStarted());
    const auto onFailure = qScopeGuard([this] {
        if (QTest::currentTestFailed())
            saveScreenshot();
    });

    QByteArray window;
    QVERIFY(waitFor(
        [&] {
            window = xdotool({ "search", "--name", "^Tandemlark$" }).trimmed().split('\n').value(0);
            return !window.isEmpty();
        },
        15000));
    QTest::qWait(500);
    xdotool({ "windowfocus", "--sync", QString::fromLatin1(window) });

    // Focus starts on Get Mail; Tab goes on to the POP status box, then the server box.
    key(QStringLiteral("Tab Tab ctrl+a"));
    type(m_address);
    key(QStringLiteral("Tab"));
    type(Dovecot::user);
    key(QStringLiteral("Tab"));
    type(Dovecot::password);
    key(QStringLiteral("alt+g"));
    const QString inbox = m_work.filePath(QStringLiteral("Inbox"));
    QVERIFY2(
        waitFor(
            [&] {
                return QDir(inbox).entryList({ QStringLiteral("[0-9]*.eml") }, QDir::Files).size()
                    == mailbox.size();
            },
            30000),
        "the inbox did not fill");
    QTRY_COMPARE_WITH_TIMEOUT(dovecot.messageCount(), 0, 10000);
    QFile second(inbox + QStringLiteral("/2.eml"));
    QVERIFY(second.open(QIODevice::ReadOnly));
    QCOMPARE(second.readAll(), withCrLf(mailbox[1]) + "\r\n");

    // Tab on to the SMTP server box and the folder picker; End and Enter open the outbox.
    key(QStringLiteral("Tab ctrl+a"));
    type(m_address);
    key(QStringLiteral("Tab End Return"));
    QTest::qWait(300);

    // Click Send Mail: the window's client area holds it at (168, 360) to (241, 385).
    const QList<QByteArray> geometry
        = xdotool({ "getwindowgeometry", "--shell", QString::fromLatin1(window) }).split('\n');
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
    QVERIFY2(waitFor([&] { return sink.receivedCount() == 2; }, 30000),
        "the SMTP server did not receive both files");
    const QList<SmtpSink::Received> received = sink.received();
    QCOMPARE(received[0].mailFrom, QByteArray("me@example.org"));
    QCOMPARE(received[0].rcptTo, QByteArrayList({ "friend1@example.com" }));
    QCOMPARE(received[1].rcptTo, QByteArrayList({ "friend2@example.com" }));
    QVERIFY(QFile::exists(start + QStringLiteral("/outbox/smtp.log")));
}

QTEST_GUILESS_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
