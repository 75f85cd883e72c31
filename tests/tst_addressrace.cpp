// SPDX-License-Identifier: GPL-3.0-or-later
// A host name with addresses of both families, one of which is swallowed on the way: the
// connection races them and goes on over the one that answers, for every form, and a name none
// of whose addresses answers fails with one error naming each. The network is the test's own
// (tests/run-test --net --mount): a veth pair whose far end, with forwarding off, silently
// drops what is routed to it, so the "broken" addresses are reachable in the routing table and
// never answer, as behind a router that drops one family. The names come from an /etc/hosts
// of the test's own, bind-mounted in its mount namespace.
#include "net/AddressRace.h"
#include "net/TcpConnection.h"
#include "support/Dovecot.h"
#include "support/SmtpSink.h"
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "support/TlsServers.h"
#include "window/Form1.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// On the near end of the veth: these answer (every socket of the test lives here).
const QString workingV4 = QStringLiteral("10.77.0.1");
const QString workingV6 = QStringLiteral("2001:db8:77::1");
// Routed to the far end, which drops them without a word.
const QString droppedV4 = QStringLiteral("10.78.0.10");
const QString droppedV6 = QStringLiteral("2001:db8:78::10");

const QString v6Broken = QStringLiteral("v6broken.tandemlark.test"); // AAAA dropped, A works
const QString v4Broken = QStringLiteral("v4broken.tandemlark.test"); // A dropped, AAAA works
const QString bothBroken = QStringLiteral("bothbroken.tandemlark.test");
const QString dual = QStringLiteral("dual.tandemlark.test"); // both work

enum class Form { Plain, Implicit, StartTls };

} // namespace

Q_DECLARE_METATYPE(Form)

namespace {

QByteArray linkText(const char *path)
{
    char text[256] = {};
    const ssize_t size = ::readlink(path, text, sizeof text - 1);
    return size > 0 ? QByteArray(text, size) : QByteArray();
}

QString noPrivateNamespaces()
{
    const QString given = qEnvironmentVariable("TANDEMLARK_PRIVATE_NAMESPACE");
    if (!given.contains(QLatin1String("--net")) || !given.contains(QLatin1String("--mount")))
        return QStringLiteral("no private network and mount namespace (ctest runs this in "
                              "them, through tests/run-test --net --mount)");
    const QByteArray initNamespace = linkText("/proc/1/ns/net");
    if (!initNamespace.isEmpty() && initNamespace == linkText("/proc/self/ns/net"))
        return QStringLiteral("this is the machine's own network namespace");
    return {};
}

// Runs ip with the arguments; empty on success, else what it said.
QString ip(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(10'000))
        return QStringLiteral("ip %1 did not finish").arg(arguments.join(u' '));
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("ip %1: %2")
            .arg(arguments.join(u' '), QString::fromLocal8Bit(process.readAllStandardError()));
    return {};
}

QAbstractSocket::NetworkLayerProtocol familyOf(const QString &address)
{
    return QHostAddress(address).protocol();
}

// A port on which nothing listens, on either family.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

// Skips a case where the test's own network could not be set up.
#define REQUIRE_NETWORK()                                                                          \
    do {                                                                                           \
        if (!m_noNetwork.isEmpty())                                                                \
            QSKIP(qPrintable(m_noNetwork));                                                        \
    } while (false)

class AddressRaceTest : public QObject {
    Q_OBJECT

private slots:
    void interleaved_data();
    void interleaved();

    void initTestCase();
    void connect_data();
    void connect();
    void bothReachable_ipv6WinsAndIpv4IsNeverTried();
    void certificate_checkedAgainstTheNameTyped();
    void allFail_data();
    void allFail();
    void addressTypedAsSuch_isTriedAlone();
    void getMail_data();
    void getMail();
    void sendMail_overTheFamilyThatAnswers();
    void getMail_allFail_oneBoxNamesEveryAddress();

private:
    QString m_noNetwork = QStringLiteral("not set up");
    QTemporaryDir m_folder;
    TestPki m_pki;
    TestCertificate m_certificate; // names every host name of the test
};

void AddressRaceTest::interleaved_data()
{
    QTest::addColumn<QStringList>("given");
    QTest::addColumn<QStringList>("tried");
    QTest::newRow("IPv4 first from the resolver, IPv6 tried first")
        << QStringList { "10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2" }
        << QStringList { "2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2" };
    QTest::newRow("more of one family: the rest at the end")
        << QStringList { "2001:db8::1", "2001:db8::2", "2001:db8::3", "10.0.0.1" }
        << QStringList { "2001:db8::1", "10.0.0.1", "2001:db8::2", "2001:db8::3" };
    QTest::newRow("one family only")
        << QStringList { "10.0.0.2", "10.0.0.1" } << QStringList { "10.0.0.2", "10.0.0.1" };
    QTest::newRow("repeats dropped") << QStringList { "10.0.0.1", "2001:db8::1", "10.0.0.1",
        "2001:db8::1" } << QStringList { "2001:db8::1", "10.0.0.1" };
}

void AddressRaceTest::interleaved()
{
    QFETCH(QStringList, given);
    QFETCH(QStringList, tried);
    QList<QHostAddress> addresses;
    for (const QString &address : given)
        addresses.append(QHostAddress(address));
    QStringList order;
    for (const QHostAddress &address : AddressRace::interleaved(addresses))
        order.append(address.toString());
    QCOMPARE(order, tried);
}

void AddressRaceTest::initTestCase()
{
    m_noNetwork = noPrivateNamespaces();
    if (!m_noNetwork.isEmpty())
        return;
    const QString farEnd = QStringLiteral("02:00:00:00:77:02");
    // Both ends of the veth stay in this namespace: what is routed to the far end arrives
    // there for an address that is not its own, and with forwarding off it is dropped.
    for (const QStringList &step : QList<QStringList> {
             { "link", "add", "tl0", "type", "veth", "peer", "name", "tl1", "address", farEnd },
             { "link", "set", "tl0", "up" },
             { "link", "set", "tl1", "up" },
             { "address", "add", workingV4 + "/24", "dev", "tl0" },
             { "-6", "address", "add", workingV6 + "/64", "dev", "tl0", "nodad" },
         }) {
        m_noNetwork = ip(step);
        if (!m_noNetwork.isEmpty())
            return;
    }
    for (const QStringList &step :
        QList<QStringList> {
            { "neighbour", "add", "10.77.0.2", "lladdr", farEnd, "dev", "tl0", "nud", "permanent" },
            { "-6", "neighbour", "add", "2001:db8:77::2", "lladdr", farEnd, "dev", "tl0", "nud",
                "permanent" },
            { "route", "add", "10.78.0.0/24", "via", "10.77.0.2", "dev", "tl0" },
            { "-6", "route", "add", "2001:db8:78::/64", "via", "2001:db8:77::2", "dev", "tl0" },
        }) {
        m_noNetwork = ip(step);
        if (!m_noNetwork.isEmpty())
            return;
    }
    QFile forwarding(QStringLiteral("/proc/sys/net/ipv4/ip_forward"));
    if (forwarding.open(QIODevice::ReadOnly) && forwarding.readAll().trimmed() != "0") {
        m_noNetwork = QStringLiteral("IPv4 forwarding is on in the test's network namespace");
        return;
    }

    const QString hosts = m_folder.filePath(QStringLiteral("hosts"));
    const QString hostConf = m_folder.filePath(QStringLiteral("host.conf"));
    QFile hostsFile(hosts);
    QFile hostConfFile(hostConf);
    const QByteArray names = "127.0.0.1 localhost\n::1 localhost\n" + droppedV6.toLatin1() + " "
        + v6Broken.toLatin1() + "\n" + workingV4.toLatin1() + " " + v6Broken.toLatin1() + "\n"
        + workingV6.toLatin1() + " " + v4Broken.toLatin1() + "\n" + droppedV4.toLatin1() + " "
        + v4Broken.toLatin1() + "\n" + droppedV6.toLatin1() + " " + bothBroken.toLatin1() + "\n"
        + droppedV4.toLatin1() + " " + bothBroken.toLatin1() + "\n" + workingV6.toLatin1() + " "
        + dual.toLatin1() + "\n" + workingV4.toLatin1() + " " + dual.toLatin1() + "\n";
    if (!hostsFile.open(QIODevice::WriteOnly) || hostsFile.write(names) != names.size()
        || !hostConfFile.open(QIODevice::WriteOnly) || hostConfFile.write("multi on\n") != 9) {
        m_noNetwork = QStringLiteral("cannot write the test's hosts files");
        return;
    }
    hostsFile.close();
    hostConfFile.close();
    for (const auto &[file, over] : { std::pair { hosts, QStringLiteral("/etc/hosts") },
             std::pair { hostConf, QStringLiteral("/etc/host.conf") } }) {
        const QByteArray from = QFile::encodeName(file);
        const QByteArray to = QFile::encodeName(over);
        if (::mount(from.constData(), to.constData(), nullptr, MS_BIND, nullptr) != 0) {
            m_noNetwork = QStringLiteral("cannot bind %1 over %2: %3")
                              .arg(file, over, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
    }

    const QString pki = m_pki.create();
    QVERIFY2(pki.isEmpty(), qPrintable(pki));
    const QString issued = m_pki.issue(QStringLiteral("race"), v6Broken,
        { "DNS:" + v6Broken, "DNS:" + v4Broken, "DNS:" + dual, "DNS:" + bothBroken },
        m_certificate);
    QVERIFY2(issued.isEmpty(), qPrintable(issued));
}

void AddressRaceTest::connect_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<Form>("form");
    QTest::addColumn<QString>("serverAddress");
    for (const auto &[form, name] : { std::pair { Form::Plain, "plain" },
             std::pair { Form::Implicit, "TLS from the first byte" },
             std::pair { Form::StartTls, "STARTTLS" } }) {
        QTest::addRow("IPv6 dropped, %s: over IPv4", name) << v6Broken << form << workingV4;
        QTest::addRow("IPv4 dropped, %s: over IPv6", name) << v4Broken << form << workingV6;
    }
}

// The session goes on over the family that answers: the bytes sent arrive, secured where the
// form asks, the certificate checked against the name typed; the server saw one client.
void AddressRaceTest::connect()
{
    REQUIRE_NETWORK();
    QFETCH(QString, host);
    QFETCH(Form, form);
    QFETCH(QString, serverAddress);

    TlsLoopbackServer server(m_certificate,
        form == Form::Implicit ? TlsLoopbackServer::Mode::Implicit : TlsLoopbackServer::Mode::Plain,
        serverAddress);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    QSignalSpy secured(&connection, &Connection::Secured);
    QSignalSpy errors(&connection, &Connection::Error);
    if (form == Form::Implicit)
        connection.ConnectSecure(host, server.port());
    else
        connection.Connect(host, server.port());
    // The dropped family's attempt is still waiting when the other one is taken.
    QTRY_VERIFY_WITH_TIMEOUT(server.clients == 1, 20'000);
    QTRY_VERIFY(connection.LocalIP() != QLatin1String("0.0.0.0"));
    QCOMPARE(familyOf(connection.LocalIP()), familyOf(serverAddress));
    if (form == Form::StartTls) {
        QTRY_VERIFY(server.peer && server.peer->state() == QAbstractSocket::ConnectedState);
        server.upgrade();
        QVERIFY(!connection.StartTls());
    }
    if (form != Form::Plain)
        QTRY_COMPARE_WITH_TIMEOUT(secured.size(), 1, 20'000);
    QVERIFY(!connection.SendData("USER ann\r\n"));
    QTRY_COMPARE(
        form == Form::Plain ? server.received : server.receivedSecure, QByteArray("USER ann\r\n"));
    QCOMPARE(errors.size(), 0);
    QCOMPARE(server.clients, 1);
}

// Both answer: IPv6 is taken, and IPv4, whose turn would come 250 ms later, is never asked.
void AddressRaceTest::bothReachable_ipv6WinsAndIpv4IsNeverTried()
{
    REQUIRE_NETWORK();
    TlsLoopbackServer v6Server(m_certificate, TlsLoopbackServer::Mode::Plain, workingV6);
    QVERIFY2(v6Server.isListening(), qPrintable(v6Server.errorString()));
    TlsLoopbackServer v4Server(
        m_certificate, TlsLoopbackServer::Mode::Plain, workingV4, v6Server.port());
    QVERIFY2(v4Server.isListening(), qPrintable(v4Server.errorString()));
    TcpConnection connection;
    connection.Connect(dual, v6Server.port());
    QTRY_COMPARE_WITH_TIMEOUT(v6Server.clients, 1, 20'000);
    QTRY_VERIFY(connection.LocalIP() != QLatin1String("0.0.0.0"));
    QCOMPARE(connection.LocalIP(), workingV6);
    QVERIFY(!connection.SendData("STAT\r\n"));
    QTRY_COMPARE(v6Server.received, QByteArray("STAT\r\n"));
    // Well past the next attempt's turn: nobody came to the IPv4 server.
    QTest::qWait(3 * AddressRace::attemptDelayMs);
    QCOMPARE(v4Server.clients, 0);
}

// The address that won is not what the certificate must name: a certificate for that address
// alone is refused for the name typed.
void AddressRaceTest::certificate_checkedAgainstTheNameTyped()
{
    REQUIRE_NETWORK();
    TestCertificate forTheAddress;
    const QString issued = m_pki.issue(
        QStringLiteral("address-only"), workingV4, { "IP:" + workingV4 }, forTheAddress);
    QVERIFY2(issued.isEmpty(), qPrintable(issued));
    TlsLoopbackServer server(forTheAddress, TlsLoopbackServer::Mode::Implicit, workingV4);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    TcpConnection connection;
    connection.setExtraCaCertificates({ m_pki.ca().certificate });
    QSignalSpy secured(&connection, &Connection::Secured);
    QSignalSpy errors(&connection, &Connection::Error);
    connection.ConnectSecure(v6Broken, server.port());
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 20'000);
    QCOMPARE(errors[0][0].value<qint16>(), SocketErrorNumber::CertificateRefused);
    QVERIFY2(errors[0][1].toString().startsWith(
                 "The certificate of the server " + v6Broken + " was refused"),
        qPrintable(errors[0][1].toString()));
    QCOMPARE(secured.size(), 0);
    QCOMPARE(server.clients, 1); // it was the IPv4 address that answered
}

void AddressRaceTest::allFail_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("serverOnV4");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<QStringList>("outcomes"); // in the order tried; %1 is the port
    const QString silent
        = QStringLiteral("The server did not accept the connection within 3 seconds.");
    const QString refused = QStringLiteral("Connection refused: no server is listening there.");
    QTest::newRow("both dropped") << bothBroken << false << SocketErrorNumber::TimedOut
                                  << QStringList { "[" + droppedV6 + "]:%1: " + silent,
                                         droppedV4 + ":%1: " + silent };
    QTest::newRow("IPv6 dropped, IPv4 refused")
        << v6Broken << false << SocketErrorNumber::ConnectionRefused
        << QStringList { "[" + droppedV6 + "]:%1: " + silent, workingV4 + ":%1: " + refused };
    QTest::newRow("both refused") << dual << false << SocketErrorNumber::ConnectionRefused
                                  << QStringList { "[" + workingV6 + "]:%1: " + refused,
                                         workingV4 + ":%1: " + refused };
}

// Only when every address has failed does the connection fail, once, naming each address and
// what became of it.
void AddressRaceTest::allFail()
{
    REQUIRE_NETWORK();
    QFETCH(QString, host);
    QFETCH(qint16, number);
    QFETCH(QStringList, outcomes);
    const quint16 port = closedPort();
    QVERIFY(port != 0);
    TcpConnection connection(nullptr, 3'000);
    QSignalSpy errors(&connection, &Connection::Error);
    connection.Connect(host, port);
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 20'000);
    QCOMPARE(errors[0][0].value<qint16>(), number);
    QCOMPARE(errors[0][1].toString(),
        QStringLiteral("None of the server's 2 addresses accepted the connection.\r\n")
            + outcomes.join(QStringLiteral("\r\n")).arg(port));
    QTest::qWait(500); // nothing more follows
    QCOMPARE(errors.size(), 1);
}

// An address is connected to as typed, with no race: the dropped one fails on its own, in the
// words of old.
void AddressRaceTest::addressTypedAsSuch_isTriedAlone()
{
    REQUIRE_NETWORK();
    TlsLoopbackServer server(m_certificate, TlsLoopbackServer::Mode::Plain, workingV4);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    TcpConnection connection(nullptr, 2'000);
    QSignalSpy errors(&connection, &Connection::Error);
    connection.Connect(droppedV6, server.port());
    QVERIFY(!connection.findChild<AddressRace *>());
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, 20'000);
    QCOMPARE(errors[0][0].value<qint16>(), SocketErrorNumber::TimedOut);
    QCOMPARE(errors[0][1].toString(),
        QStringLiteral("The server did not accept the connection within 2 seconds."));
    QCOMPARE(server.clients, 0);
}

void AddressRaceTest::getMail_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("serverAddress");
    QTest::addColumn<bool>("secure");
    QTest::newRow("pop3://, IPv6 dropped") << v6Broken << workingV4 << false;
    QTest::newRow("pop3://, IPv4 dropped") << v4Broken << workingV6 << false;
    QTest::newRow("pop3s://, IPv6 dropped") << v6Broken << workingV4 << true;
    QTest::newRow("pop3s://, IPv4 dropped") << v4Broken << workingV6 << true;
}

// Get Mail against Dovecot on the family that answers: every message stored, the mailbox
// emptied, no box.
void AddressRaceTest::getMail()
{
    REQUIRE_NETWORK();
    QFETCH(QString, host);
    QFETCH(QString, serverAddress);
    QFETCH(bool, secure);
    Dovecot dovecot;
    if (secure)
        dovecot.requireTls(m_certificate.certificatePath, m_certificate.keyPath);
    const QString started = dovecot.start(serverAddress);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    const QList<QByteArray> mailbox { "From: a@example.org\nSubject: one\n\nFirst.\n",
        "From: b@example.org\nSubject: two\n\nSecond.\n" };
    QVERIFY(dovecot.deliver(mailbox));
    TestWindow window(dovecot.port(), 25);
    window.trustCa(m_pki.ca().certificate);
    window.logIn(Dovecot::user, Dovecot::password);
    window.setServers(secure ? QStringLiteral("pop3s://%1:%2").arg(host).arg(dovecot.securePort())
                             : QStringLiteral("pop3://%1:%2").arg(host).arg(dovecot.port()),
        QStringLiteral("127.0.0.1"));
    window.clickGetMail();
    QVERIFY(window.waitForPop3());
    const auto boxes = window.boxes.boxes;
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes.front().text));
    QCOMPARE(window.storedMessages().size(), 2);
    QTRY_COMPARE(dovecot.messageCount(), 0);
}

// Send Mail to a server on the family that answers: the message is delivered.
void AddressRaceTest::sendMail_overTheFamilyThatAnswers()
{
    REQUIRE_NETWORK();
    SmtpSink sink;
    const QString started = sink.start(workingV4);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QTemporaryDir outbox;
    QFile file(outbox.filePath(QStringLiteral("one.eml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("From: a@example.org\r\nTo: b@example.org\r\nSubject: race\r\n\r\nHello.\r\n");
    file.close();
    TestWindow window(110, sink.port());
    QVERIFY(window.chooseOutbox(outbox.path()));
    window.setServers(
        QStringLiteral("127.0.0.1"), QStringLiteral("smtp://%1:%2").arg(v6Broken).arg(sink.port()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QTRY_COMPARE(sink.receivedCount(), 1);
    const auto boxes = window.boxes.boxes;
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.isEmpty() ? QString() : boxes.front().text));
}

// The session's box, as the user meets it, when no address answers.
void AddressRaceTest::getMail_allFail_oneBoxNamesEveryAddress()
{
    REQUIRE_NETWORK();
    const quint16 port = closedPort();
    TestWindow window(port, 25);
    window.logIn(QStringLiteral("ann"), QStringLiteral("secret"));
    window.setServers(QStringLiteral("pop3://%1:%2").arg(dual).arg(port), QStringLiteral("x"));
    window.clickGetMailUntilBox(20'000);
    QCOMPARE(window.boxes.boxes.size(), 1);
    const QString refused = QStringLiteral("Connection refused: no server is listening there.");
    const QString expected = QStringLiteral("Winsock Error: #10061\r\nGet Mail: pop3://%1:%2: "
                                            "None of the server's 2 addresses accepted the "
                                            "connection.\r\n[%3]:%2: %5\r\n%4:%2: %5")
                                 .arg(dual)
                                 .arg(port)
                                 .arg(workingV6, workingV4, refused);
    QCOMPARE(window.boxes.boxes.front().text, expected);
}

QTEST_MAIN(AddressRaceTest)
#include "tst_addressrace.moc"
