// SPDX-License-Identifier: GPL-3.0-or-later
// Send Mail over smtps:// to a server that answers each command after a delay, with and
// without PIPELINING offered, refusing in the middle of a group: the same messages arrive,
// the same box shows, and smtp.log keeps the order of what went out and came in. Where the
// server offers PIPELINING the commands arrive grouped; where it does not, one by one.
#include "support/OutboxFiles.h"
#include "support/ScriptedServers.h"
#include "support/TestPki.h"
#include "support/TestWindow.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cctype>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

const QList<QPair<const char *, QByteArray>> outboxFiles = {
    { "1.eml", "From: a@x.test\r\nTo: r1@y.test, r2@y.test\r\n\r\nFirst\r\n.dot\r\n" },
    { "2.eml", "From: b@x.test\r\nTo: r3@y.test\r\n\r\nSecond\r\n" },
    { "3.eml", "From: c@x.test\r\nTo: r4@y.test\r\n\r\nThird\r\n" },
};

// What the delaying server saw of one session.
struct Session {
    struct Line {
        int repliesBefore; // replies the server had sent when the line arrived
        QByteArray text;
    };
    QList<Line> lines; // every command line and end of data, in order of arrival
    QByteArrayList messages; // "from to data" of every message accepted
    QString error;
};

class DelayingServer {
public:
    DelayingServer(const TestCertificate &certificate, const QJsonObject &settings)
    {
        const QString script = qEnvironmentVariable("TANDEMLARK_SOURCE_DIR")
            + QStringLiteral("/tests/support/pipelining_smtp_server.py");
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"),
            { script, certificate.certificatePath, certificate.keyPath,
                QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact)) });
        const QDeadlineTimer deadline(15'000);
        while (!m_process.canReadLine() && !deadline.hasExpired()
            && m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) { }
        const QByteArray line = m_process.readLine().trimmed();
        if (line.startsWith("PORT "))
            m_port = quint16(line.mid(5).toUInt());
    }
    ~DelayingServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    quint16 port() const { return m_port; }

    // Reads the server's reports until its client has gone, from as many connections.
    Session session(int connections = 1)
    {
        Session session;
        const QDeadlineTimer deadline(30'000);
        int gone = 0;
        for (;;) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line == "CLIENT-GONE" && ++gone == connections)
                    return session;
                const qsizetype space = line.indexOf(' ');
                const QByteArray word = line.left(space);
                const QByteArray rest = line.mid(space + 1);
                if (word == "LINE") {
                    const qsizetype second = rest.indexOf(' ');
                    const QByteArray json = "[" + rest.mid(second + 1) + "]";
                    session.lines.push_back({ rest.left(second).toInt(),
                        QJsonDocument::fromJson(json).array().at(0).toString().toLatin1() });
                } else if (word == "MESSAGE") {
                    session.messages.push_back(rest);
                }
            }
            if (deadline.hasExpired()
                || !m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
                session.error = QStringLiteral("the server did not report the client's end");
                return session;
            }
        }
    }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

// One Send Mail as the user sees it, and as the server saw it.
struct Run {
    QStringList boxes;
    QByteArray log;
    Session session;
};

bool isCommand(const QByteArray &entry)
{
    static const QByteArrayList verbs
        = { "EHLO ", "MAIL ", "RCPT ", "DATA\r\n", "RSET\r\n", "QUIT\r\n", ".\r\n" };
    for (const QByteArray &verb : verbs) {
        if (entry.startsWith(verb))
            return true;
    }
    return false;
}

// The log's lines that are commands sent or the first line of a reply, in order; a message's
// data shows as its end of data. Each entry of the log ends with one more CR LF.
QByteArrayList logOrder(const QByteArray &log)
{
    QByteArrayList order;
    bool inReply = false;
    for (const QByteArray &line : log.split('\n')) {
        const QByteArray text = line + '\n';
        if (isCommand(text)) {
            order.push_back("> " + text.trimmed());
            inReply = false;
        } else if (text.size() >= 4 && std::isdigit(uchar(text[0])) && std::isdigit(uchar(text[1]))
            && std::isdigit(uchar(text[2]))) {
            if (!inReply)
                order.push_back("< " + text.left(3));
            inReply = text[3] == '-';
        }
    }
    return order;
}

} // namespace

class PipeliningTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void refusalsMidGroup_sameOutcomeAsOneByOne_data();
    void refusalsMidGroup_sameOutcomeAsOneByOne();
    void changedFileBeforeData_backedOutWithReset();
    void plainForms_wireBytesAsBefore_data();
    void plainForms_wireBytesAsBefore();
    void serverLimits_everyRecipientOnce_data();
    void serverLimits_everyRecipientOnce();

private:
    Run send(const QJsonObject &settings, const QString &outbox, int connections = 1);
    Run send(const QJsonObject &settings) { return send(settings, m_outbox.path()); }

    TestPki m_pki;
    QTemporaryDir m_outbox;
};

void PipeliningTest::initTestCase()
{
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QVERIFY(writeOutboxFiles(m_outbox.path(), outboxFiles));
}

Run PipeliningTest::send(const QJsonObject &settings, const QString &outbox, int connections)
{
    Run run;
    const QString logPath = QDir(outbox).filePath(QStringLiteral("smtp.log"));
    QFile::remove(logPath);
    DelayingServer server(m_pki.server(TestPki::Server::Good), settings);
    if (server.port() == 0) {
        run.session.error = QStringLiteral("the delaying server did not start");
        return run;
    }
    TestWindow window(quint16(0), quint16(0));
    window.trustCa(m_pki.ca().certificate);
    if (!window.chooseOutbox(outbox)) {
        run.session.error = QStringLiteral("no outbox");
        return run;
    }
    window.setServers(QStringLiteral("pop.example.com"),
        QStringLiteral("smtps://127.0.0.1:%1").arg(server.port()));
    window.clickSendMail();
    if (!window.waitForSmtp()) {
        run.session.error = QStringLiteral("the session did not end");
        return run;
    }
    run.session = server.session(connections);
    for (const ShownBox &box : window.boxes.boxes)
        run.boxes.push_back(box.text);
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly))
        run.log = log.readAll();
    return run;
}

// A file sent from its descriptor (larger than the reader holds) keeps its DATA out of the
// group: changed while its recipients are answered, it is backed out of with RSET, the later
// files go on, with PIPELINING as without.
void PipeliningTest::changedFileBeforeData_backedOutWithReset()
{
    QTemporaryDir outbox;
    const QByteArray large
        = "From: l@x.test\r\nTo: big@y.test\r\n\r\n" + QByteArray(1536 * 1024, 'b') + "\r\n";
    const QList<QPair<QString, QByteArray>> files = {
        { QStringLiteral("1.eml"), outboxFiles[0].second },
        { QStringLiteral("2.eml"), large },
        { QStringLiteral("3.eml"), outboxFiles[2].second },
    };
    const auto writeFiles = [&] { QVERIFY(writeOutboxFiles(outbox.path(), files)); };
    writeFiles();
    QJsonObject settings { { "delay", 0.03 },
        { "append_on_rcpt",
            QJsonObject { { "transaction", 2 }, { "path", outbox.filePath("2.eml") } } } };
    settings.insert("pipelining", false);
    const Run oneByOne = send(settings, outbox.path());
    QVERIFY2(oneByOne.session.error.isEmpty(), qPrintable(oneByOne.session.error));
    writeFiles(); // as it was before the first run changed it
    settings.insert("pipelining", true);
    const Run grouped = send(settings, outbox.path());
    QVERIFY2(grouped.session.error.isEmpty(), qPrintable(grouped.session.error));

    QCOMPARE(grouped.session.messages.size(), 2);
    QCOMPARE(grouped.session.messages, oneByOne.session.messages);
    QCOMPARE(grouped.boxes, oneByOne.boxes);
    QCOMPARE(grouped.boxes.size(), 1);
    QVERIFY2(grouped.boxes[0].contains(QLatin1String("2.eml")), qPrintable(grouped.boxes[0]));
    for (const Run *run : { &oneByOne, &grouped }) {
        QByteArrayList second; // the commands of the second transaction
        int transaction = 0;
        for (const Session::Line &line : run->session.lines) {
            if (line.text.startsWith("MAIL "))
                ++transaction;
            if (transaction == 2)
                second.push_back(line.text.trimmed());
        }
        // The server offers SIZE: a file sent from its descriptor declares the file's size
        // and the CR LF that ends its data.
        const QByteArray size = QByteArray::number(large.size() + 2);
        QCOMPARE(second.mid(0, 3),
            (QByteArrayList {
                "MAIL FROM:<l@x.test> SIZE=" + size, "RCPT TO:<big@y.test>", "RSET" }));
    }
}

void PipeliningTest::refusalsMidGroup_sameOutcomeAsOneByOne_data()
{
    QTest::addColumn<QJsonObject>("refuse");
    QTest::addColumn<bool>("dataWithoutRecipients");
    QTest::addColumn<int>("delivered");
    QTest::addColumn<QString>("inBox"); // empty: no box at all

    QTest::newRow("all accepted") << QJsonObject {} << false << 3 << QString();
    QTest::newRow("one recipient refused")
        << QJsonObject { { "rcpt:<r2@y.test>", "550 5.1.1 <r2@y.test>: unknown" } } << false << 3
        << QStringLiteral("r2@y.test");
    QTest::newRow("every recipient refused")
        << QJsonObject { { "rcpt:<r3@y.test>", "550 5.1.1 <r3@y.test>: unknown" } } << false << 2
        << QStringLiteral("2.eml");
    QTest::newRow("every recipient refused, DATA taken all the same")
        << QJsonObject { { "rcpt:<r3@y.test>", "550 5.1.1 <r3@y.test>: unknown" } } << true << 2
        << QStringLiteral("2.eml");
    QTest::newRow("DATA refused") << QJsonObject { { "data#2", "451 4.3.0 try later" } } << false
                                  << 2 << QStringLiteral("451 4.3.0 try later");
    QTest::newRow("end of data refused") << QJsonObject { { "eod#1", "554 5.7.1 spam" } } << false
                                         << 2 << QStringLiteral("554 5.7.1 spam");
    QTest::newRow("MAIL of the second message refused")
        << QJsonObject { { "mail#2", "550 5.7.1 sender refused" } } << false << 1
        << QStringLiteral("3.eml");
}

void PipeliningTest::refusalsMidGroup_sameOutcomeAsOneByOne()
{
    QFETCH(QJsonObject, refuse);
    QFETCH(bool, dataWithoutRecipients);
    QFETCH(int, delivered);
    QFETCH(QString, inBox);

    QJsonObject settings { { "delay", 0.03 }, { "refuse", refuse },
        { "accept_data_without_recipients", dataWithoutRecipients } };
    settings.insert("pipelining", false);
    const Run oneByOne = send(settings);
    QVERIFY2(oneByOne.session.error.isEmpty(), qPrintable(oneByOne.session.error));
    settings.insert("pipelining", true);
    const Run grouped = send(settings);
    QVERIFY2(grouped.session.error.isEmpty(), qPrintable(grouped.session.error));

    // The same outcome.
    QCOMPARE(grouped.session.messages.size(), delivered);
    QCOMPARE(grouped.session.messages, oneByOne.session.messages);
    QCOMPARE(grouped.boxes, oneByOne.boxes);
    if (inBox.isEmpty()) {
        QVERIFY2(grouped.boxes.isEmpty(), qPrintable(grouped.boxes.join('\n')));
    } else {
        QCOMPARE(grouped.boxes.size(), 1);
        QVERIFY2(grouped.boxes[0].contains(inBox), qPrintable(grouped.boxes[0]));
    }

    // Without PIPELINING every command waited for the reply before it.
    for (qsizetype i = 1; i < oneByOne.session.lines.size(); ++i)
        QVERIFY2(
            oneByOne.session.lines[i].repliesBefore > oneByOne.session.lines[i - 1].repliesBefore,
            oneByOne.session.lines[i].text.constData());

    // With it, a message's MAIL, RCPTs and DATA came before the reply to its MAIL, and each
    // later MAIL right behind the end of data before it, before that end had its reply.
    const QList<Session::Line> &lines = grouped.session.lines;
    int groups = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].text.startsWith("MAIL "))
            continue;
        ++groups;
        if (i > 0 && lines[i - 1].text == ".\r\n")
            QCOMPARE(lines[i].repliesBefore, lines[i - 1].repliesBefore);
        for (qsizetype j = i + 1;
             j < lines.size() && (lines[j].text.startsWith("RCPT ") || lines[j].text == "DATA\r\n");
             ++j)
            QCOMPARE(lines[j].repliesBefore, lines[i].repliesBefore);
    }
    QVERIFY(groups >= 2);

    // smtp.log: every command as the server received it, in that order, and each reply after
    // the command it answers.
    const QByteArrayList order = logOrder(grouped.log);
    QByteArrayList logged;
    int commands = 0;
    int replies = 0;
    for (const QByteArray &entry : order) {
        if (entry.startsWith("> ")) {
            logged.push_back(entry.mid(2));
            ++commands;
        } else {
            ++replies;
            QVERIFY2(replies <= commands + 1, grouped.log.constData()); // the greeting first
        }
    }
    QByteArrayList wire;
    for (const Session::Line &line : lines)
        wire.push_back(line.text.trimmed());
    QCOMPARE(logged, wire);
    QCOMPARE(replies, commands + 1);
}

void PipeliningTest::plainForms_wireBytesAsBefore_data()
{
    QTest::addColumn<bool>("bareHost");
    QTest::newRow("bare host") << true;
    QTest::newRow("smtp://") << false;
}

// The plain forms say HELO, never learn of PIPELINING and send each command after the reply
// before it, exactly these bytes.
void PipeliningTest::plainForms_wireBytesAsBefore()
{
    QFETCH(bool, bareHost);
    ScriptedSmtpServer server;
    TestWindow window(quint16(0), bareHost ? server.port() : quint16(0));
    QVERIFY(window.chooseOutbox(m_outbox.path()));
    window.setServers(QStringLiteral("pop.example.com"),
        bareHost ? QStringLiteral("127.0.0.1")
                 : QStringLiteral("smtp://127.0.0.1:%1").arg(server.port()));
    window.clickSendMail();
    QVERIFY(window.waitForSmtp());
    QVERIFY2(window.boxes.boxes.isEmpty(), qPrintable(window.boxes.boxes.value(0).text));
    const QByteArray expected
        = "HELO [127.0.0.1]\r\n"
          "MAIL FROM:<a@x.test>\r\n"
          "RCPT TO:<r1@y.test>\r\n"
          "RCPT TO:<r2@y.test>\r\n"
          "DATA\r\n"
          "From: a@x.test\r\nTo: r1@y.test, r2@y.test\r\n\r\nFirst\r\n..dot\r\n"
          "\r\n.\r\n"
          "MAIL FROM:<b@x.test>\r\n"
          "RCPT TO:<r3@y.test>\r\n"
          "DATA\r\n"
          "From: b@x.test\r\nTo: r3@y.test\r\n\r\nSecond\r\n"
          "\r\n.\r\n"
          "MAIL FROM:<c@x.test>\r\n"
          "RCPT TO:<r4@y.test>\r\n"
          "DATA\r\n"
          "From: c@x.test\r\nTo: r4@y.test\r\n\r\nThird\r\n"
          "\r\n.\r\n"
          "QUIT\r\n";
    QCOMPARE(server.raw, expected);
    QCOMPARE(server.messages.size(), 3);
}

void PipeliningTest::serverLimits_everyRecipientOnce_data()
{
    QTest::addColumn<QString>("scheme"); // smtp: the scripted plain server; smtps: the delaying one
    QTest::addColumn<bool>("pipelining");
    QTest::addColumn<int>("recipientLimit");
    QTest::addColumn<int>("messagesPerConnection");
    QTest::addColumn<QByteArray>("mailPastLimit");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("transactions");
    const QString smtp = QStringLiteral("smtp");
    const QString smtps = QStringLiteral("smtps");
    const QByteArray closing = "421 4.7.0 too many messages, closing";
    const QByteArray later = "451 4.7.0 too many messages, try again later";
    QTest::newRow("smtp://, 452 past 1 recipient")
        << smtp << false << 1 << 0 << QByteArray() << 1 << 4;
    QTest::newRow("smtp://, 421 at the 3rd MAIL") << smtp << false << 0 << 2 << closing << 2 << 3;
    QTest::newRow("smtp://, 451 at the 2nd MAIL") << smtp << false << 0 << 1 << later << 3 << 3;
    QTest::newRow("smtp://, both limits") << smtp << false << 1 << 1 << closing << 4 << 4;
    for (const bool grouped : { false, true }) {
        const char *form = grouped ? "smtps://, pipelining" : "smtps://, one by one";
        QTest::addRow("%s, 452 past 1 recipient", form)
            << smtps << grouped << 1 << 0 << QByteArray() << 1 << 4;
        QTest::addRow("%s, 421 at the 2nd MAIL", form)
            << smtps << grouped << 0 << 1 << closing << 3 << 3;
        QTest::addRow("%s, 451 at the 3rd MAIL", form)
            << smtps << grouped << 0 << 2 << later << 2 << 3;
        QTest::addRow("%s, both limits", form) << smtps << grouped << 1 << 1 << later << 4 << 4;
    }
}

// Servers' limits on the real socket: recipients past a transaction's limit get the message in
// the next transaction, messages past a connection's limit go on a new connection, and every
// recipient has each message exactly once, with no box; smtp.log has every connection.
void PipeliningTest::serverLimits_everyRecipientOnce()
{
    QFETCH(QString, scheme);
    QFETCH(bool, pipelining);
    QFETCH(int, recipientLimit);
    QFETCH(int, messagesPerConnection);
    QFETCH(QByteArray, mailPastLimit);
    QFETCH(int, connections);
    QFETCH(int, transactions);
    // Every recipient with the first line of the body of the message it got.
    QStringList expected;
    for (const auto &[name, bytes] : outboxFiles) {
        const QByteArray to = bytes.mid(bytes.indexOf("To: ") + 4);
        const QByteArray body = bytes.mid(bytes.indexOf("\r\n\r\n") + 4);
        for (const QByteArray &address : to.left(to.indexOf("\r\n")).split(','))
            expected.push_back(
                QString::fromLatin1(address.trimmed() + ' ' + body.left(body.indexOf("\r\n"))));
    }
    expected.sort();
    QStringList got;
    const auto gotMessage = [&got](const QByteArray &recipients, const QByteArray &data) {
        const QByteArray body = data.mid(data.indexOf("\r\n\r\n") + 4);
        for (const QByteArray &address : recipients.split(','))
            got.push_back(QString::fromLatin1(address.trimmed().replace('<', "").replace('>', "")
                + ' ' + body.left(body.indexOf("\r\n"))));
    };
    QStringList boxes;
    QByteArray log;
    int taken = 0;
    if (scheme == QLatin1String("smtp")) {
        ScriptedSmtpServer server;
        server.recipientsPerTransaction = recipientLimit;
        server.messagesPerConnection = messagesPerConnection;
        server.mailPastLimit = mailPastLimit + "\r\n";
        TestWindow window(quint16(0), quint16(0));
        QVERIFY(window.chooseOutbox(m_outbox.path()));
        QFile::remove(m_outbox.filePath(QStringLiteral("smtp.log")));
        window.setServers(QStringLiteral("pop.example.com"),
            QStringLiteral("smtp://127.0.0.1:%1").arg(server.port()));
        window.clickSendMail();
        QVERIFY(window.waitForSmtp());
        QTRY_COMPARE(server.connections, connections);
        for (qsizetype i = 0; i < server.messages.size(); ++i)
            gotMessage(server.envelopes[i].mid(server.envelopes[i].indexOf(" -> ") + 4),
                server.messages[i]);
        taken = int(server.messages.size());
        for (const ShownBox &box : window.boxes.boxes)
            boxes.push_back(box.text);
        QFile file(m_outbox.filePath(QStringLiteral("smtp.log")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        log = file.readAll();
    } else {
        QJsonObject settings { { "delay", 0.01 }, { "pipelining", pipelining },
            { "recipient_limit", recipientLimit },
            { "messages_per_connection", messagesPerConnection } };
        if (!mailPastLimit.isEmpty())
            settings.insert("mail_past_limit", QString::fromLatin1(mailPastLimit));
        const Run run = send(settings, m_outbox.path(), connections);
        QVERIFY2(run.session.error.isEmpty(), qPrintable(run.session.error));
        for (const QByteArray &message : run.session.messages) {
            // "from recipients data"
            const QList<QByteArray> words = message.split(' ');
            const QByteArray json = "[" + message.mid(words[0].size() + words[1].size() + 2) + "]";
            gotMessage(words[1], QJsonDocument::fromJson(json).array().at(0).toString().toLatin1());
        }
        taken = int(run.session.messages.size());
        boxes = run.boxes;
        log = run.log;
    }
    got.sort();
    QCOMPARE(got, expected);
    QCOMPARE(taken, transactions);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join(u'\n')));
    QCOMPARE(log.count(" ESMTP\r\n") + log.count("220 scripted SMTP ready\r\n"), connections);
    if (!mailPastLimit.isEmpty())
        QCOMPARE(log.count(mailPastLimit), connections - 1);
}

QTEST_MAIN(PipeliningTest)
#include "tst_pipelining.moc"
