// SPDX-License-Identifier: GPL-3.0-or-later
// Get Mail through the real window over pop3s:// against a private Dovecot in Debian's
// default login policy (plain-text logins refused, ssl = required).
//
// Dovecot counts a client on its own address as secure, so it listens on 127.0.0.2 and the
// program reaches it from 127.0.0.1: only TLS makes the login acceptable there.
#include "net/CertificateCheck.h"
#include "support/Dovecot.h"
#include "support/EventLoopProbe.h"
#include "support/ProcessMemory.h"
#include "support/TestPki.h"
#include "support/TestWindow.h"
#include "window/Form1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <memory>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;
using Server = TestPki::Server;

Q_DECLARE_METATYPE(tandemlark::test::TestPki::Server)

namespace {

const QString serverAddress = QStringLiteral("127.0.0.2");

const QList<QByteArray> mailbox = {
    "From: a@example.com\nTo: tester@example.org\nSubject: plain\n\nHello.\n",
    "From: b@example.com\nTo: tester@example.org\nSubject: dots\n\n.\n..\n.leading dot\nend\n",
    "From: c@example.com\nTo: tester@example.org\nSubject: 8bit\n\n\xc3\xa9t\xc3\xa9 \xff\n",
    "From: d@example.com\nTo: tester@example.org\nSubject: long\n\n" + QByteArray(300000, 'L')
        + "\n",
};

// 300 MiB and more were once decrypted in bursts that froze the window for a tenth of a
// second; AddressSanitizer makes every byte slower, so there the message is smaller.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 largeMessageSize = qint64(100) * 1024 * 1024;
// Freed memory waits in ASan's quarantine (256 MiB by default) before it is reused.
constexpr double peakGrowthBoundMiB = 320;
#else
constexpr qint64 largeMessageSize = qint64(300) * 1024 * 1024;
constexpr double peakGrowthBoundMiB = 16;
#endif

QByteArrayList sorted(QByteArrayList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

class SecureDownloadTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void pop3s_storesEveryMessageAndEmptiesTheMailbox();
    void pop3s_largeMessageWithoutFreeze();
    void plainHost_getsTheServersRefusal();
    void refusedCertificate_oneBoxAndNoLogin_data();
    void refusedCertificate_oneBoxAndNoLogin();

private:
    QString pop3sUrl(quint16 port) const
    {
        return QStringLiteral("pop3s://%1:%2").arg(serverAddress).arg(port);
    }
    std::unique_ptr<TestWindow> window(quint16 popPort);

    TestPki m_pki { serverAddress };
    Dovecot m_dovecot;
};

void SecureDownloadTest::initTestCase()
{
    const QString made = m_pki.create();
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const TestCertificate &good = m_pki.server(Server::Good);
    m_dovecot.requireTls(good.certificatePath, good.keyPath);
    const QString started = m_dovecot.start(serverAddress);
    if (!started.isEmpty() && ::geteuid() != 0) {
        // One line: Dovecot's first words say why.
        QSKIP(qPrintable(QStringLiteral("no private Dovecot for this user: ")
            + started.section(u'\n', 0, 0).left(200)));
    }
    QVERIFY2(started.isEmpty(), qPrintable(started));
}

void SecureDownloadTest::init()
{
    m_dovecot.clearMailbox();
}

std::unique_ptr<TestWindow> SecureDownloadTest::window(quint16 popPort)
{
    auto window = std::make_unique<TestWindow>(popPort, quint16(0));
    window->trustCa(m_pki.ca().certificate);
    window->control<QLineEdit>("txtUserName")->setText(Dovecot::user);
    window->control<QLineEdit>("txtPassword")->setText(Dovecot::password);
    return window;
}

void SecureDownloadTest::pop3s_storesEveryMessageAndEmptiesTheMailbox()
{
    QVERIFY(m_dovecot.deliver(mailbox));
    const auto window = this->window(m_dovecot.port());
    window->setServers(pop3sUrl(m_dovecot.securePort()), QStringLiteral("127.0.0.1"));
    window->clickGetMail();
    QVERIFY(window->waitForPop3());
    QVERIFY2(window->boxes.boxes.isEmpty(), qPrintable(window->boxes.boxes.value(0).text));

    QByteArrayList expected;
    for (const QByteArray &message : mailbox)
        expected.push_back(withCrLf(message) + "\r\n");
    QCOMPARE(sorted(window->storedMessages()), sorted(expected));
    QCOMPARE(window->form->pop3().popState(), qint32(6));
    // Dovecot lists PIPELINING: the RETR went out together.
    QVERIFY(window->form->pop3().isPipelining());
    QTRY_COMPARE(m_dovecot.messageCount(), 0);
    // The login went over TLS, from the other address.
    const QRegularExpression login(
        QStringLiteral("Login: user=<tester>, method=PLAIN, rip=127\\.0\\.0\\.1, "
                       "lip=127\\.0\\.0\\.2,.*\\bTLS\\b"));
    QTRY_VERIFY2(login.match(m_dovecot.log()).hasMatch(), qPrintable(m_dovecot.log()));
}

// As large a message as the plain download's test takes, over TLS: decrypted a bounded piece
// at a time, straight to disk, with the window's event loop turning all the while.
void SecureDownloadTest::pop3s_largeMessageWithoutFreeze()
{
    const qint64 size = qEnvironmentVariableIntValue("TANDEMLARK_LARGE_DOWNLOAD_MIB") > 0
        ? qint64(qEnvironmentVariableIntValue("TANDEMLARK_LARGE_DOWNLOAD_MIB")) * 1024 * 1024
        : largeMessageSize;
    QByteArray wanted;
    QVERIFY(m_dovecot.deliverWritten([&](QFile &file) {
        wanted = writeLargeMessage(file, size);
        return !wanted.isEmpty();
    }));
    const auto window = this->window(m_dovecot.port());
    window->setServers(pop3sUrl(m_dovecot.securePort()), QStringLiteral("127.0.0.1"));
    QCoreApplication::processEvents();
    resetPeakMemory();
    const double startMiB = currentMemoryMiB();
    EventLoopProbe probe;
    QElapsedTimer wall;
    wall.start();
    probe.start();
    window->clickGetMail();
    QVERIFY(window->waitForPop3(240'000));
    probe.stop();
    const double growthMiB = peakMemoryMiB() - startMiB;
    qInfo("%lld MiB over pop3s:// in %.1f s: peak memory +%.1f MiB, longest pause %.1f ms, most "
          "work between two turns %.1f ms",
        size / (1024 * 1024), wall.elapsed() / 1000.0, growthMiB, probe.longestGapMs(),
        probe.longestBusyMs());

    QVERIFY2(window->boxes.boxes.isEmpty(), qPrintable(window->boxes.boxes.value(0).text));
    QCOMPARE(window->storedNames(), QStringList({ "1.eml" }));
    QCOMPARE(digestOfFile(window->form->inbox().InboxPath(QStringLiteral("1.eml"))), wanted);
    QTRY_COMPARE(m_dovecot.messageCount(), 0);
    QVERIFY2(growthMiB <= peakGrowthBoundMiB, qPrintable(QString::number(growthMiB)));
    QVERIFY2(probe.longestBusyMs() <= EventLoopProbe::busyBoundMs,
        qPrintable(QString::number(probe.longestBusyMs())));
}

// The plain form is the session of old, which this server refuses at USER.
void SecureDownloadTest::plainHost_getsTheServersRefusal()
{
    QVERIFY(m_dovecot.deliver(mailbox.mid(0, 1)));
    const auto window = this->window(m_dovecot.port());
    window->setServers(serverAddress, QStringLiteral("127.0.0.1"));
    window->clickGetMail();
    QVERIFY(window->waitForPop3());
    QCOMPARE(window->boxes.boxes.size(), 1);
    const ShownBox &box = window->boxes.boxes[0];
    QCOMPARE(box.icon, BoxIcon::Exclamation);
    QCOMPARE(box.title, QStringLiteral("POP3 Error"));
    QVERIFY2(box.text.startsWith(
                 QLatin1String("POP3 Error: -ERR [AUTH] Plaintext authentication disallowed")),
        qPrintable(box.text));
    QCOMPARE(window->form->pop3().popState(), qint32(1));
    QVERIFY(window->storedMessages().isEmpty());
    QCOMPARE(m_dovecot.messageCount(), 1);
}

void SecureDownloadTest::refusedCertificate_oneBoxAndNoLogin_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("advice"); // %1: the fingerprint
    QTest::newRow("other name") << Server::OtherName
                                << QStringLiteral("it was issued for another name "
                                                  "(other.tandemlark.test), not for 127.0.0.2")
                                << QStringLiteral(
                                       "Type the name it was issued for in the server box.");
    QTest::newRow("expired") << Server::Expired << QStringLiteral("it expired on ")
                             << QStringLiteral("Unless this computer's date is wrong, only the "
                                               "server's owner can renew it.");
    QTest::newRow("untrusted CA")
        << Server::UntrustedCa
        << QStringLiteral("it is not signed by an authority this computer trusts")
        << QStringLiteral("If the server is your own, compare this SHA-256 fingerprint with the "
                          "one it shows: %1. Then trust it as \"man tandemlark\" says under "
                          "CERTIFICATES.");
}

void SecureDownloadTest::refusedCertificate_oneBoxAndNoLogin()
{
    QFETCH(Server, server);
    QFETCH(QString, why);
    QFETCH(QString, advice);
    const TestCertificate &certificate = m_pki.server(server);
    Dovecot dovecot;
    dovecot.requireTls(certificate.certificatePath, certificate.keyPath);
    const QString started = dovecot.start(serverAddress);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QVERIFY(dovecot.deliver(mailbox.mid(0, 1)));

    const auto window = this->window(dovecot.port());
    window->setServers(pop3sUrl(dovecot.securePort()), QStringLiteral("127.0.0.1"));
    window->clickGetMail();
    QTRY_COMPARE_WITH_TIMEOUT(window->boxes.boxes.size(), 1, 15000);
    QVERIFY(window->waitForPop3());
    QTest::qWait(300); // no second box follows
    QCOMPARE(window->boxes.boxes.size(), 1);
    const ShownBox &box = window->boxes.boxes[0];
    QCOMPARE(box.icon, BoxIcon::Critical);
    QVERIFY2(box.text.startsWith(QStringLiteral("Winsock Error: #10202\r\nGet Mail: %1: The "
                                                "certificate of the server 127.0.0.2 was refused: ")
                                     .arg(pop3sUrl(dovecot.securePort()))),
        qPrintable(box.text));
    QVERIFY2(box.text.contains(why), qPrintable(box.text));
    QVERIFY2(box.text.endsWith(u'\n'
                 + QString(advice).replace(
                     QLatin1String("%1"), sha256Fingerprint(certificate.certificate))),
        qPrintable(box.text));
    // Get Mail had nothing to send, so its box does not say that nothing was sent.
    QVERIFY2(!box.text.contains(QLatin1String("Nothing was sent")), qPrintable(box.text));
    QCOMPARE(window->form->pop3().popState(), qint32(0));

    // Dovecot saw the handshake fail and no login: no USER, no PASS.
    QTRY_VERIFY2_WITH_TIMEOUT(
        dovecot.log().contains(QLatin1String("no auth attempts")), qPrintable(dovecot.log()), 5000);
    QVERIFY2(!dovecot.log().contains(QLatin1String("user=<tester>")), qPrintable(dovecot.log()));
    QCOMPARE(dovecot.messageCount(), 1);
    QVERIFY(window->storedMessages().isEmpty());
}

QTEST_MAIN(SecureDownloadTest)
#include "tst_securedownload.moc"
