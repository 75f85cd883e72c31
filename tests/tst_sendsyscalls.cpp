// SPDX-License-Identifier: GPL-3.0-or-later
// What a Send of many small messages asks of the system on the window's thread, counted by the
// kernel's tracepoints: over a real loopback socket to the scripted SMTP server (which answers
// every command in one reply and offers no pipelining), each command and each message's data
// with its end is one send(2) made within the handler that sent it, nothing is left to the event
// loop to write, and each outbox file is opened once.
#include "support/ScriptedServers.h"
#include "support/SmtpSendHarness.h"
#include "support/SystemCallCounter.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

class SendSystemCallsTest : public QObject {
    Q_OBJECT
private slots:
    void plainSend_oneSendACommandAndOneOpenAFile();
};

void SendSystemCallsTest::plainSend_oneSendACommandAndOneOpenAFile()
{
    QTemporaryDir outbox;
    constexpr int messages = 40;
    QByteArray body;
    while (body.size() < 4096)
        body += "A line of the message's text, as many as make four kilobytes.\r\n";
    for (int i = 0; i < messages; ++i) {
        QFile file(outbox.filePath(QStringLiteral("%1.eml").arg(i, 3, 10, QLatin1Char('0'))));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("From: ann@example.org\r\nTo: bob@example.org\r\nSubject: "
            + QByteArray::number(i) + "\r\n\r\n" + body);
    }
    ScriptedSmtpServer server;
    SmtpSendHarness send(outbox.path(), server.port());
    QVERIFY(send.listed);
    // A first send does what is done once in a run (Qt's look for accessibility plugins at
    // the status box's first text, say); the second is counted.
    send.session.SendMail(QStringLiteral("127.0.0.1"));
    QTRY_VERIFY_WITH_TIMEOUT(!send.session.isActive(), 60'000);
    server.messages.clear();

    const SystemCallCounter sends({ "sendto", "sendmsg" });
    const SystemCallCounter opens(openCalls());
    if (!sends.unavailable().isEmpty() || !opens.unavailable().isEmpty())
        QSKIP(qPrintable(sends.unavailable() + opens.unavailable()));
    const qint64 sendsBefore = sends.count();
    const qint64 opensBefore = opens.count();
    send.session.SendMail(QStringLiteral("127.0.0.1"));
    QTRY_VERIFY_WITH_TIMEOUT(!send.session.isActive(), 60'000);
    const qint64 sent = sends.count() - sendsBefore;
    const qint64 opened = opens.count() - opensBefore;

    QVERIFY2(send.boxes.boxes.isEmpty(), qPrintable(send.boxes.boxes.value(0).text));
    QCOMPARE(server.messages.size(), messages);
    // HELO, then MAIL FROM, RCPT TO, DATA and the data with its end for each message, then QUIT.
    // The server's own replies go out by write(2), which is not counted here.
    QCOMPARE(sent, qint64(2 + 4 * messages));
    // Each file once, and smtp.log (opened again if it was closed after the first send).
    QVERIFY2(opened <= messages + 1, qPrintable(QString::number(opened)));
}

QTEST_MAIN(SendSystemCallsTest)
#include "tst_sendsyscalls.moc"
