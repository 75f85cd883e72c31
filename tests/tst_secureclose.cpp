// SPDX-License-Identifier: GPL-3.0-or-later
// On the secure forms a session reads the server's reply to QUIT and then closes the secure
// connection in order, with TLS close_notify: a server that sees the connection drop before
// its reply, or without close_notify, logs the session as broken off. The server
// (support/tls_closing_server.py) holds its reply to QUIT back for a moment and tells what it
// saw.
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "window/Form1.h"
#include "window/StatusBox.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

class SecureCloseTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void quit_data();
    void quit();

private:
    TestPki m_pki;
};

void SecureCloseTest::initTestCase()
{
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
}

void SecureCloseTest::quit_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("messages");
    QTest::addColumn<QString>("boxText"); // the one box expected, or none
    QTest::newRow("pop3s://, messages (DELE, then QUIT)") << "pop3s" << 2 << QString();
    QTest::newRow("pop3s://, empty mailbox") << "pop3s" << 0 << "You have no mail.";
    QTest::newRow("smtps://") << "smtps" << 0 << QString();
    QTest::newRow("submission://, after STARTTLS") << "submission" << 0 << QString();
}

void SecureCloseTest::quit()
{
    QFETCH(QString, protocol);
    QFETCH(int, messages);
    QFETCH(QString, boxText);

    const TestCertificate &certificate = m_pki.server(TestPki::Server::Good);
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("/usr/bin/python3"),
        { qEnvironmentVariable("TANDEMLARK_SOURCE_DIR")
                + QStringLiteral("/tests/support/tls_closing_server.py"),
            protocol, certificate.certificatePath, certificate.keyPath,
            QString::number(messages) });
    QVERIFY2(server.waitForStarted(10'000), qPrintable(server.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), 20'000);
    const QByteArray portLine = server.readLine().trimmed();
    QVERIFY2(portLine.startsWith("PORT "), portLine.constData());
    const QByteArray port = portLine.mid(5);

    QTemporaryDir outbox;
    QFile file(outbox.filePath(QStringLiteral("one.eml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("From: a@example.org\r\nTo: b@example.org\r\nSubject: close\r\n\r\nHello.\r\n");
    file.close();
    TestWindow window(110, 25);
    window.trustCa(m_pki.ca().certificate);
    const bool pop3 = protocol == QLatin1String("pop3s");
    const QString server127
        = protocol + QStringLiteral("://127.0.0.1:") + QString::fromLatin1(port);
    if (pop3) {
        window.logIn(QStringLiteral("tester"), QStringLiteral("secret"));
        window.setServers(server127, QStringLiteral("127.0.0.1"));
        window.clickGetMail();
        QVERIFY(window.waitForPop3());
        QCOMPARE(window.storedMessages().size(), messages);
        // The last text the session read is the reply to QUIT.
        QCOMPARE(window.control<StatusBox>("Text1")->text(), QByteArray("+OK bye\r\n"));
    } else {
        QVERIFY(window.chooseOutbox(outbox.path()));
        window.setServers(QStringLiteral("127.0.0.1"), server127);
        window.clickSendMail();
        QVERIFY(window.waitForSmtp());
    }
    QStringList boxes;
    for (const ShownBox &box : window.boxes.boxes)
        boxes.append(box.text);
    QCOMPARE(boxes, boxText.isEmpty() ? QStringList() : QStringList { boxText });

    // It may have ended while the window's session was being waited for: waitForFinished()
    // says false for a process that has finished already.
    QVERIFY(server.state() == QProcess::NotRunning || server.waitForFinished(30'000));
    const QByteArrayList seen = server.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(seen, QByteArrayList({ "QUIT-REPLY-SENT", "CLOSE-NOTIFY" }));
}

QTEST_MAIN(SecureCloseTest)
#include "tst_secureclose.moc"
