// The forms of the POP3 server box and the secure session, driven by a scripted connection.
#include "files/InboxFolder.h"
#include "net/Connection.h"
#include "net/ServerAddress.h"
#include "pop3/MessageStore.h"
#include "pop3/Pop3Session.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

constexpr quint16 sessionPort = 11110; // the session's own port, as the tests give one

struct Harness {
    Harness()
        : inbox(app.path())
        , store(inbox)
        , session(connection, status, boxes, store, sessionPort)
    {
        QDir(app.path()).mkdir(QStringLiteral("Inbox"));
    }
    void getMail(const QString &server)
    {
        session.GetMail({ server, QStringLiteral("ann"), QStringLiteral("secret") });
    }

    QTemporaryDir app;
    InboxFolder inbox;
    MessageStore store;
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session;
};

} // namespace

class SecurePop3Test : public QObject {
    Q_OBJECT
private slots:
    void serverBox_formsConnectAsTheyName_data();
    void serverBox_formsConnectAsTheyName();
    void serverBox_unreadableForm_isRefusedBeforeAnyConnection();
    void pop3s_sessionIsTheSessionOfOld();
    void tlsFailure_oneBoxAndTheSessionStops_data();
    void tlsFailure_oneBoxAndTheSessionStops();
    void anyError_endsTheSession_data();
    void anyError_endsTheSession();
    void usualMistake_boxNamesTheFormThatFits_data();
    void usualMistake_boxNamesTheFormThatFits();
    void credentials_wipedWheneverTheSessionEnds_data();
    void credentials_wipedWheneverTheSessionEnds();
};

void SecurePop3Test::serverBox_formsConnectAsTheyName_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("connect");
    QTest::newRow("host") << QStringLiteral("pop.example.com")
                          << QStringLiteral("pop.example.com:11110");
    QTest::newRow("host kept as typed")
        << QStringLiteral(" pop.example.com ") << QStringLiteral(" pop.example.com :11110");
    QTest::newRow("empty") << QString() << QStringLiteral(":11110");
    QTest::newRow("pop3s") << QStringLiteral("pop3s://pop.example.com")
                           << QStringLiteral("tls://pop.example.com:995");
    QTest::newRow("pop3s port") << QStringLiteral("POP3S://pop.example.com:1995")
                                << QStringLiteral("tls://pop.example.com:1995");
    QTest::newRow("pop3s IPv6") << QStringLiteral("pop3s://[::1]:995")
                                << QStringLiteral("tls://::1:995");
    QTest::newRow("pop3") << QStringLiteral("pop3://pop.example.com")
                          << QStringLiteral("pop.example.com:110");
    QTest::newRow("pop3 port") << QStringLiteral("pop3://pop.example.com:2110")
                               << QStringLiteral("pop.example.com:2110");
}

void SecurePop3Test::serverBox_formsConnectAsTheyName()
{
    QFETCH(QString, server);
    QFETCH(QString, connect);
    Harness h;
    h.getMail(server);
    QCOMPARE(h.connection.connects, QStringList { connect });
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(h.session.isActive());
}

void SecurePop3Test::serverBox_unreadableForm_isRefusedBeforeAnyConnection()
{
    Harness h;
    h.getMail(QStringLiteral("pop.example.com"));
    h.connection.serverSends("+OK ready\r\n");
    const QByteArray wire = h.connection.wire;
    for (const QString &server : { QStringLiteral("pop3s://pop.example.com:99999"),
             QStringLiteral("smtps://mail.example.com"), QStringLiteral("pop3s://") }) {
        h.boxes.boxes.clear();
        h.getMail(server);
        QCOMPARE(h.boxes.boxes.size(), 1);
        QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Exclamation);
        QCOMPARE(h.boxes.boxes[0].text, parseServerAddress(MailProtocol::Pop3, server).error);
    }
    // The session under way goes on undisturbed.
    QCOMPARE(h.connection.connects.size(), 1);
    QCOMPARE(h.connection.abortCount, 1);
    QVERIFY(h.session.isActive());
    h.connection.serverSends("+OK\r\n");
    QCOMPARE(h.connection.wire, wire + "PASS secret\r\n");
}

void SecurePop3Test::pop3s_sessionIsTheSessionOfOld()
{
    Harness h;
    h.getMail(QStringLiteral("pop3s://pop.example.com"));
    QVERIFY(h.connection.secure);
    h.connection.tlsDone();
    h.connection.serverSends("+OK ready\r\n");
    h.connection.serverSends("+OK\r\n");
    h.connection.serverSends("+OK Logged in.\r\n");
    h.connection.serverSends("+OK 1 7\r\n");
    h.connection.serverSends("+OK 7 octets\r\nHello.\r\n.\r\n");
    h.connection.serverSends("+OK\r\n+OK bye\r\n");
    // QUIT waits for the sync, which reports back from a worker thread.
    QVERIFY(QTest::qWaitFor([&] { return !h.session.isSyncing(); }, 10'000));
    QCOMPARE(h.connection.wire,
        QByteArray("USER ann\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n"));
    QCOMPARE(h.status.texts.value(3), QByteArray("PASS ******"));
    QVERIFY(h.boxes.boxes.isEmpty());
    QVERIFY(!h.session.isActive());
}

void SecurePop3Test::tlsFailure_oneBoxAndTheSessionStops_data()
{
    QTest::addColumn<qint16>("number");
    QTest::newRow("certificate") << SocketErrorNumber::CertificateRefused;
    QTest::newRow("handshake") << SocketErrorNumber::TlsHandshakeFailed;
}

void SecurePop3Test::tlsFailure_oneBoxAndTheSessionStops()
{
    QFETCH(qint16, number);
    Harness h;
    h.getMail(QStringLiteral("pop3s://pop.example.com"));
    h.connection.raiseError(number, QStringLiteral("why, and the fingerprint"));
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.connection.waitingMs, -1);
    // The server's hang-up after a failed handshake tells nothing new.
    h.connection.raiseError(SocketErrorNumber::ClosedByServer, QStringLiteral("closed"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].icon, BoxIcon::Critical);
    // A refused certificate also says that nothing went out, and how to trust one's own.
    const QString advice = number == SocketErrorNumber::CertificateRefused
        ? QStringLiteral("\r\nNothing was sent: the session ended before the login.")
            + QStringLiteral(
                "\r\nFor a server of your own, compare the fingerprint with the one the "
                "server shows and add its certificate to the system's trust store, as "
                "the README says under \"Trusting a server's own certificate\".")
        : QString();
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #%1\r\nGet Mail: pop3s://pop.example.com:995: why, and the "
                       "fingerprint")
                .arg(number)
            + advice);
    QVERIFY(h.connection.wire.isEmpty());
}

void SecurePop3Test::anyError_endsTheSession_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("named"); // the job and the server, as the box names them
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    for (const qint16 number : everySocketErrorNumber()) {
        QTest::addRow("host, greeted, %d", number)
            << QStringLiteral("pop.example.com")
            << QStringLiteral("Get Mail: pop.example.com:%1").arg(sessionPort) << true << number;
        QTest::addRow("pop3s, connecting, %d", number)
            << QStringLiteral("pop3s://pop.example.com")
            << QStringLiteral("Get Mail: pop3s://pop.example.com:995") << false << number;
    }
}

// An error ends the connection, so it ends the session: one box, and the session inactive.
void SecurePop3Test::anyError_endsTheSession()
{
    QFETCH(QString, server);
    QFETCH(QString, named);
    QFETCH(bool, greeted);
    QFETCH(qint16, number);
    Harness h;
    h.getMail(server);
    if (greeted)
        h.connection.serverSends("+OK ready\r\n");
    h.connection.raiseError(number, QStringLiteral("why"));
    QVERIFY(!h.session.isActive());
    QCOMPARE(h.connection.waitingMs, -1);
    QCOMPARE(h.boxes.boxes.size(), 1);
    QVERIFY2(h.boxes.boxes[0].text.startsWith(
                 QStringLiteral("Winsock Error: #%1\r\n%2: why").arg(number).arg(named)),
        qPrintable(h.boxes.boxes[0].text));
    const QByteArray wire = h.connection.wire;
    h.connection.serverSends("+OK late\r\n");
    QCOMPARE(h.connection.wire, wire);
}

void SecurePop3Test::usualMistake_boxNamesTheFormThatFits_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("named"); // the server as the box names it
    QTest::addColumn<bool>("greeted");
    QTest::addColumn<qint16>("number");
    QTest::addColumn<int>("greetingWaitMs");
    QTest::addColumn<QString>("box");
    namespace N = SocketErrorNumber;
    const int fiveMinutes = Pop3Session::defaultReplyTimeoutMs;
    const QString pop3sPort
        = QStringLiteral("; pop3s:// needs a port that begins with TLS, usually 995.");
    QTest::newRow("pop3s:// to 110")
        << QStringLiteral("pop3s://pop.example.com:110")
        << QStringLiteral("pop3s://pop.example.com:110") << false << N::ServerNotTls << fiveMinutes
        << "why\r\nPort 110 wants pop3://pop.example.com, which sends the password in plain text"
            + pop3sPort;
    QTest::newRow("pop3s:// to another port")
        << QStringLiteral("pop3s://[::1]:1110") << QStringLiteral("pop3s://[::1]:1110") << false
        << N::ServerNotTls << fiveMinutes
        << "why\r\nThat port may want pop3://[::1]:1110, which sends the password in plain text"
            + pop3sPort;
    QTest::newRow("pop3s:// to 995 in plain text")
        << QStringLiteral("pop3s://pop.example.com")
        << QStringLiteral("pop3s://pop.example.com:995") << false << N::ServerNotTls << fiveMinutes
        << QStringLiteral("why\r\nThat port may want pop3://pop.example.com:995, which sends the "
                          "password in plain text.");
    QTest::newRow("pop3:// to 995, no greeting")
        << QStringLiteral("pop3://pop.example.com:995")
        << QStringLiteral("pop3://pop.example.com:995") << false << N::TimedOut
        << implicitTlsPortGreetingTimeoutMs
        << QStringLiteral("why\r\nPort 995 begins with TLS, and its server waits in silence for "
                          "the client to begin: write pop3s://pop.example.com.");
    QTest::newRow("pop3:// to 995, greeted, then silent")
        << QStringLiteral("pop3://pop.example.com:995")
        << QStringLiteral("pop3://pop.example.com:995") << true << N::TimedOut
        << implicitTlsPortGreetingTimeoutMs << QStringLiteral("why");
    QTest::newRow("pop3s:// to 995, no greeting")
        << QStringLiteral("pop3s://pop.example.com")
        << QStringLiteral("pop3s://pop.example.com:995") << false << N::TimedOut << fiveMinutes
        << QStringLiteral("why");
    QTest::newRow("pop3:// to 110, no greeting")
        << QStringLiteral("pop3://pop.example.com") << QStringLiteral("pop3://pop.example.com:110")
        << false << N::TimedOut << fiveMinutes << QStringLiteral("why");
}

void SecurePop3Test::usualMistake_boxNamesTheFormThatFits()
{
    QFETCH(QString, server);
    QFETCH(QString, named);
    QFETCH(bool, greeted);
    QFETCH(qint16, number);
    QFETCH(int, greetingWaitMs);
    QFETCH(QString, box);
    Harness h;
    h.getMail(server);
    QCOMPARE(h.connection.waitingMs, greetingWaitMs);
    if (greeted)
        h.connection.serverSends("+OK ready\r\n");
    h.connection.raiseError(number, QStringLiteral("why"));
    QCOMPARE(h.boxes.boxes.size(), 1);
    QCOMPARE(h.boxes.boxes[0].text,
        QStringLiteral("Winsock Error: #%1\r\nGet Mail: %2: ").arg(number).arg(named) + box);
}

void SecurePop3Test::credentials_wipedWheneverTheSessionEnds_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<qint16>("error"); // raised after the replies; 0 for none
    QTest::newRow("empty mailbox")
        << QByteArrayList { "+OK ready\r\n", "+OK\r\n", "+OK in\r\n", "+OK 0 0\r\n", "+OK bye\r\n" }
        << qint16(0);
    QTest::newRow("user refused") << QByteArrayList { "+OK ready\r\n", "-ERR who?\r\n" }
                                  << qint16(0);
    QTest::newRow("password refused")
        << QByteArrayList { "+OK ready\r\n", "+OK\r\n", "-ERR [AUTH] no\r\n" } << qint16(0);
    QTest::newRow("hang-up after USER")
        << QByteArrayList { "+OK ready\r\n" } << SocketErrorNumber::ClosedByServer;
    QTest::newRow("certificate refused")
        << QByteArrayList {} << SocketErrorNumber::CertificateRefused;
    QTest::newRow("reset") << QByteArrayList {} << SocketErrorNumber::ConnectionReset;
}

void SecurePop3Test::credentials_wipedWheneverTheSessionEnds()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(qint16, error);
    Harness h;
    h.getMail(QStringLiteral("pop3s://pop.example.com"));
    QVERIFY(h.session.holdsCredentials());
    for (const QByteArray &reply : replies)
        h.connection.serverSends(reply);
    if (error != 0)
        h.connection.raiseError(error, QStringLiteral("why"));
    QVERIFY(!h.session.isActive());
    QVERIFY(!h.session.holdsCredentials());
}

QTEST_GUILESS_MAIN(SecurePop3Test)
#include "tst_securepop3.moc"
