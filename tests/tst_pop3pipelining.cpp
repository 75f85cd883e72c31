// SPDX-License-Identifier: GPL-3.0-or-later
// Get Mail over pop3s:// through the real window and socket, against a scripted TLS server
// that answers each command after a delay, with and without PIPELINING in its CAPA list, and
// that refuses a chosen RETR or DELE. Pipelined or not, a session must end with the same
// files stored, the same boxes, the same status box and the same mail left on the server; only
// the grouping of the commands on the wire may differ.
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "support/TlsServers.h"
#include "support/WireReference.h"
#include "window/Form1.h"
#include "window/StatusBox.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QMap>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <memory>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// A POP3 mailbox on implicit TLS whose every reply leaves delayMs after its command arrived,
// in order, as from a distant server. DELE takes effect only at QUIT (RFC 1939, section 6).
class DelayingPop3sServer final : public QObject {
public:
    DelayingPop3sServer(const TestCertificate &certificate, QByteArrayList messages)
        : mailbox(std::move(messages))
        , m_tls(certificate, TlsLoopbackServer::Mode::Implicit)
    {
        connect(&m_tls, &TlsLoopbackServer::clientReady, this, [this] {
            m_buffer.clear();
            m_marked.fill(false, mailbox.size());
            m_tls.send("+OK ready\r\n");
        });
        connect(&m_tls, &TlsLoopbackServer::bytesReceived, this, &DelayingPop3sServer::onBytes);
        m_clock.start();
        m_sender.setInterval(1);
        connect(&m_sender, &QTimer::timeout, this, &DelayingPop3sServer::sendDue);
    }
    quint16 port() const { return m_tls.port(); }

    QByteArrayList mailbox;
    bool offersPipelining = true;
    int delayMs = 15;
    QMap<QByteArray, QByteArray> refusals; // "RETR 3" -> the reply that refuses it
    QByteArrayList reads; // every piece read from the client, decrypted
    QByteArrayList commands; // every command line, in order
    int mostOutstanding = 0; // commands received and not yet answered, at most
    bool committed = false; // QUIT came, and the marked messages are gone

private:
    void onBytes(const QByteArray &bytes)
    {
        reads.push_back(bytes);
        m_buffer += bytes;
        for (qsizetype end = m_buffer.indexOf("\r\n"); end >= 0; end = m_buffer.indexOf("\r\n")) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 2);
            commands.push_back(line);
            m_due.push_back({ m_clock.elapsed() + delayMs, answer(line) });
            mostOutstanding = std::max(mostOutstanding, int(m_due.size()));
        }
        if (!m_sender.isActive())
            m_sender.start();
    }

    QByteArray answer(const QByteArray &line)
    {
        if (refusals.contains(line))
            return refusals.value(line);
        const QByteArray verb = line.split(' ').value(0).toUpper();
        const int number = line.split(' ').value(1).toInt();
        const bool known = number >= 1 && number <= mailbox.size();
        if (verb == "CAPA")
            return offersPipelining ? "+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\n.\r\n"
                                    : "+OK\r\nTOP\r\nUIDL\r\n.\r\n";
        if (verb == "STAT")
            return "+OK " + QByteArray::number(mailbox.size()) + " 0\r\n";
        if (verb == "RETR" && known)
            return "+OK\r\n" + pop3Stuffed(mailbox[number - 1]);
        if (verb == "DELE" && known) {
            m_marked[number - 1] = true;
            return "+OK marked\r\n";
        }
        if (verb == "QUIT") {
            for (qsizetype i = mailbox.size() - 1; i >= 0; --i) {
                if (m_marked.value(i))
                    mailbox.removeAt(i);
            }
            committed = true;
            return "+OK bye\r\n";
        }
        if (verb == "USER" || verb == "PASS")
            return "+OK\r\n";
        return "-ERR what?\r\n";
    }

    void sendDue()
    {
        while (!m_due.empty() && m_due.front().first <= m_clock.elapsed()) {
            m_tls.send(m_due.front().second);
            m_due.pop_front();
        }
        if (m_due.empty())
            m_sender.stop();
    }

    TlsLoopbackServer m_tls;
    QByteArray m_buffer;
    QList<bool> m_marked;
    std::deque<std::pair<qint64, QByteArray>> m_due;
    QElapsedTimer m_clock;
    QTimer m_sender;
};

QByteArrayList messages(int count)
{
    QByteArrayList list;
    for (int i = 1; i <= count; ++i)
        list.push_back("From: a@example.com\r\nSubject: message " + QByteArray::number(i)
            + "\r\n\r\n.a stuffed line\r\n" + QByteArray(i * 700, char('a' + i % 26)) + "\r\n");
    return list;
}

struct Outcome {
    QStringList names;
    QByteArrayList stored;
    QStringList boxes;
    QByteArray statusBox;
    QByteArrayList leftOnServer;
    bool committed = false;
    QByteArrayList reads;
    QByteArrayList commands;
    int mostOutstanding = 0;
};

} // namespace

class Pop3PipeliningTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void refusals_sameOutcomeWithAndWithoutPipelining_data();
    void refusals_sameOutcomeWithAndWithoutPipelining();

private:
    Outcome run(bool offersPipelining, const QMap<QByteArray, QByteArray> &refusals, int count);

    TestPki m_pki { QStringLiteral("127.0.0.1") };
};

void Pop3PipeliningTest::initTestCase()
{
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
}

Outcome Pop3PipeliningTest::run(
    bool offersPipelining, const QMap<QByteArray, QByteArray> &refusals, int count)
{
    DelayingPop3sServer server(m_pki.server(TestPki::Server::Good), messages(count));
    server.offersPipelining = offersPipelining;
    server.refusals = refusals;
    TestWindow window(server.port(), quint16(0));
    window.trustCa(m_pki.ca().certificate);
    window.logIn(QStringLiteral("ann"), QStringLiteral("secret"));
    window.setServers(
        QStringLiteral("pop3s://127.0.0.1:%1").arg(server.port()), QStringLiteral("127.0.0.1"));
    window.clickGetMail();
    Outcome outcome;
    if (!window.waitForPop3(60'000))
        return outcome;
    // A closing reply that is still on its way is let in before the server is looked at.
    QTest::qWait(3 * server.delayMs);
    outcome.names = window.storedNames();
    outcome.stored = window.storedMessages();
    for (const ShownBox &box : window.boxes.boxes)
        outcome.boxes.push_back(box.title + u'|' + box.text);
    outcome.statusBox = window.control<StatusBox>("Text1")->text();
    outcome.leftOnServer = server.mailbox;
    outcome.committed = server.committed;
    outcome.reads = server.reads;
    outcome.commands = server.commands;
    outcome.mostOutstanding = server.mostOutstanding;
    return outcome;
}

void Pop3PipeliningTest::refusals_sameOutcomeWithAndWithoutPipelining_data()
{
    using Refusals = QMap<QByteArray, QByteArray>;
    QTest::addColumn<Refusals>("refusals");
    QTest::addColumn<int>("stored"); // files stored in the end
    QTest::addColumn<int>("left"); // messages the server still holds in the end
    QTest::newRow("none") << Refusals {} << 8 << 0;
    // Refused in the middle of the window: nothing more is stored, no QUIT, nothing deleted.
    QTest::newRow("RETR in the middle")
        << Refusals { { "RETR 5", "-ERR [IN-USE] no such message\r\n" } } << 3 << 8;
    QTest::newRow("last RETR") << Refusals { { "RETR 1", "-ERR gone\r\n" } } << 7 << 8;
    // A refused DELE leaves its message on the server; the rest goes on.
    QTest::newRow("DELE in the middle")
        << Refusals { { "DELE 6", "-ERR cannot delete\r\n" } } << 8 << 1;
    QTest::newRow("first DELE") << Refusals { { "DELE 8", "-ERR cannot delete\r\n" } } << 8 << 1;
    // The reply to the last DELE comes after QUIT: its refusal gets a box.
    QTest::newRow("last DELE") << Refusals { { "DELE 1", "-ERR cannot delete\r\n" } } << 8 << 1;
    QTest::newRow("STAT") << Refusals { { "STAT", "-ERR locked\r\n" } } << 0 << 8;
}

void Pop3PipeliningTest::refusals_sameOutcomeWithAndWithoutPipelining()
{
    using Refusals = QMap<QByteArray, QByteArray>;
    QFETCH(Refusals, refusals);
    QFETCH(int, stored);
    QFETCH(int, left);
    constexpr int count = 8;
    const Outcome plain = run(false, refusals, count);
    const Outcome pipelined = run(true, refusals, count);

    QCOMPARE(plain.names.size(), stored);
    QCOMPARE(plain.leftOnServer.size(), left);
    QCOMPARE(pipelined.names, plain.names);
    QCOMPARE(pipelined.stored, plain.stored);
    QCOMPARE(pipelined.boxes, plain.boxes);
    // The status box shows each piece of a message as it arrived, so after a refused RETR it
    // holds whatever came with the refusal; elsewhere it ends on the same reply.
    const auto refusedRetr = std::find_if(refusals.keyBegin(), refusals.keyEnd(),
        [](const QByteArray &command) { return command.startsWith("RETR"); });
    if (refusedRetr == refusals.keyEnd()) {
        QCOMPARE(pipelined.statusBox, plain.statusBox);
    } else {
        QVERIFY(plain.statusBox.contains(refusals.value(*refusedRetr)));
        QVERIFY(pipelined.statusBox.contains(refusals.value(*refusedRetr)));
    }
    QCOMPARE(pipelined.leftOnServer, plain.leftOnServer);
    QCOMPARE(pipelined.committed, plain.committed);
    for (qsizetype i = 0; i < plain.stored.size(); ++i)
        QVERIFY(messages(count).contains(plain.stored[i].chopped(2)));

    // Without PIPELINING one RETR at a time, DELE and the next RETR back to back; with it
    // several RETR in one write, before the replies to the first.
    const auto mostRetrInOneRead = [](const QByteArrayList &reads) {
        qsizetype most = 0;
        for (const QByteArray &read : reads)
            most = std::max(most, read.count("RETR "));
        return most;
    };
    QVERIFY(plain.commands.contains("CAPA"));
    QVERIFY2(plain.mostOutstanding <= 2, qPrintable(QString::number(plain.mostOutstanding)));
    if (!refusals.contains("STAT")) {
        QCOMPARE(mostRetrInOneRead(plain.reads), qsizetype(1));
        QCOMPARE(mostRetrInOneRead(pipelined.reads), qsizetype(count));
        QVERIFY2(pipelined.mostOutstanding >= count,
            qPrintable(QString::number(pipelined.mostOutstanding)));
    }
    // QUIT only in a session that got every message in, and then after every DELE.
    if (pipelined.committed) {
        QCOMPARE(pipelined.commands.last(), QByteArray("QUIT"));
        QCOMPARE(pipelined.commands.count("QUIT"), 1);
    }
}

QTEST_MAIN(Pop3PipeliningTest)
#include "tst_pop3pipelining.moc"
