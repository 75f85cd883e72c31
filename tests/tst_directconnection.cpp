// SPDX-License-Identifier: GPL-3.0-or-later
// Every session speaks to its server directly, whatever proxy the environment names: a plain
// POP3 password or a message must never travel through a web proxy. Qt sends a connection to
// a non-loopback address through the proxy that libproxy finds (in the environment, the
// desktop's settings), so the servers listen on such an address: inside a network namespace
// of the test's own (tests/run-test --net), where 198.51.100.7 (TEST-NET-2) is put on the
// loopback device. The proxy variables name a recording proxy on 127.0.0.1, which counts
// every connection it gets.
#include "support/Dovecot.h"
#include "support/SlowSmtpServer.h"
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "window/Form1.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

const QString serverAddress = QStringLiteral("198.51.100.7");

const QByteArray message
    = "From: a@example.com\nTo: tester@example.org\nSubject: direct\n\nNo proxy on the way.\n";

// A symbolic link's text, such as a namespace's "net:[4026531840]"; empty if unreadable.
QByteArray linkText(const char *path)
{
    char text[256] = {};
    const ssize_t size = ::readlink(path, text, sizeof text - 1);
    return size > 0 ? QByteArray(text, size) : QByteArray();
}

// Why no network of the test's own can be used, or empty when this process has one.
QString noPrivateNetwork()
{
    if (!qEnvironmentVariable("TANDEMLARK_PRIVATE_NAMESPACE").contains(QLatin1String("--net")))
        return QStringLiteral("no private network namespace (ctest runs this in one, through "
                              "tests/run-test --net), and no address may be added to this "
                              "machine's own");
    const QByteArray initNamespace = linkText("/proc/1/ns/net");
    if (!initNamespace.isEmpty() && initNamespace == linkText("/proc/self/ns/net"))
        return QStringLiteral("this is the machine's own network namespace");
    return {};
}

// Takes every connection and records it with its first bytes (a CONNECT or the SOCKS
// greeting), then hangs up, so a client that tried to go through it would fail.
class RecordingProxy : public QObject {
public:
    RecordingProxy()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                ++connections;
                // A client that tried to go through it learns at once that it cannot.
                connect(client, &QTcpSocket::readyRead, this, [this, client] {
                    received += client->readAll();
                    client->disconnectFromHost();
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    int connections = 0;
    QByteArray received;

private:
    QTcpServer m_server;
};

} // namespace

class DirectConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void session_neverUsesTheEnvironmentsProxy_data();
    void session_neverUsesTheEnvironmentsProxy();

private:
    TestPki m_pki { serverAddress };
    Dovecot m_dovecot;
    RecordingProxy m_proxy;
};

void DirectConnectionTest::initTestCase()
{
    if (const QString why = noPrivateNetwork(); !why.isEmpty())
        QSKIP(qPrintable(why));
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"),
        { QStringLiteral("addr"), QStringLiteral("add"), serverAddress + QStringLiteral("/32"),
            QStringLiteral("dev"), QStringLiteral("lo") });
    QVERIFY2(ip.waitForFinished(10'000) && ip.exitCode() == 0, ip.readAll().constData());

    // Before any connection, as a user's session would have them from its start.
    for (const char *variable : { "http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
             "HTTPS_PROXY", "ALL_PROXY", "ftp_proxy", "socks_proxy" })
        qputenv(variable, m_proxy.url().toLatin1());
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");

    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const TestCertificate &good = m_pki.server(TestPki::Server::Good);
    m_dovecot.requireTls(good.certificatePath, good.keyPath);
    const QString started = m_dovecot.start(serverAddress);
    QVERIFY2(started.isEmpty(), qPrintable(started));
}

void DirectConnectionTest::session_neverUsesTheEnvironmentsProxy_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("send");
    QTest::newRow("pop3") << QStringLiteral("pop3") << false;
    QTest::newRow("pop3s") << QStringLiteral("pop3s") << false;
    QTest::newRow("smtp") << QStringLiteral("smtp") << true;
    QTest::newRow("smtps") << QStringLiteral("smtps") << true;
    QTest::newRow("submission") << QStringLiteral("submission") << true;
}

void DirectConnectionTest::session_neverUsesTheEnvironmentsProxy()
{
    QFETCH(QString, scheme);
    QFETCH(bool, send);
    m_proxy.connections = 0;
    m_proxy.received.clear();
    TestWindow window(0, 0);
    window.trustCa(m_pki.ca().certificate);
    window.logIn(Dovecot::user, Dovecot::password);
    SlowSmtpServer smtp;
    QTemporaryDir outbox;
    if (send) {
        const SlowSmtpServer::Mode mode = scheme == QLatin1String("smtps")
            ? SlowSmtpServer::Mode::Smtps
            : scheme == QLatin1String("submission") ? SlowSmtpServer::Mode::Submission
                                                    : SlowSmtpServer::Mode::Plain;
        const QString started = smtp.start(
            mode, 1024 * 1024 * 1024, serverAddress, m_pki.server(TestPki::Server::Good));
        QVERIFY2(started.isEmpty(), qPrintable(started));
        QFile file(outbox.filePath(QStringLiteral("direct.eml")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(withCrLf(message)), withCrLf(message).size());
        file.close();
        QVERIFY(window.chooseOutbox(outbox.path()));
        window.setServers(serverAddress,
            QStringLiteral("%1://%2:%3").arg(scheme, serverAddress).arg(smtp.port()));
        window.clickSendMail();
        QVERIFY(window.waitForSmtp());
    } else {
        QVERIFY(m_dovecot.deliver({ message }));
        const quint16 port
            = scheme == QLatin1String("pop3s") ? m_dovecot.securePort() : m_dovecot.port();
        window.setServers(
            QStringLiteral("%1://%2:%3").arg(scheme, serverAddress).arg(port), serverAddress);
        window.clickGetMail();
        QVERIFY(window.waitForPop3());
    }

    QCOMPARE(m_proxy.connections, 0);
    QCOMPARE(m_proxy.received, QByteArray());
    QVERIFY2(window.boxes.boxes.isEmpty(), qPrintable(window.boxes.boxes.value(0).text));
    if (send) {
        const QByteArray kept = withCrLf(message) + "\r\n";
        QCOMPARE(smtp.reportsOfOneClient(10'000),
            QByteArrayList({ "MESSAGE " + QByteArray::number(kept.size()) + ' '
                    + QCryptographicHash::hash(kept, QCryptographicHash::Sha256).toHex(),
                "DATA-COMMANDS 1" }));
    } else {
        QCOMPARE(window.storedMessages(), QByteArrayList({ withCrLf(message) + "\r\n" }));
        QTRY_COMPARE(m_dovecot.messageCount(), 0);
    }
}

QTEST_MAIN(DirectConnectionTest)
#include "tst_directconnection.moc"
