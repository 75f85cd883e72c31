// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the text of the server boxes.
#include "net/ServerAddress.h"

#include <QTest>

using namespace tandemlark;
using Form = ServerAddress::Form;

// Checks how parseServerAddress reads what a user types into the POP3 or SMTP server box. The
// tests come in pairs: a method ending in _data fills a table, and Qt Test runs the method of the
// same name once for each row, which fetches its columns by name. One pair covers accepted forms,
// one the texts that stay plain host names, one the refusals with their exact wording, and one the
// transport that follows from the form. The metatype declarations let the three enums travel as
// column values. No state passes from one row to the next.
Q_DECLARE_METATYPE(tandemlark::MailProtocol)
Q_DECLARE_METATYPE(tandemlark::ServerAddress::Form)
Q_DECLARE_METATYPE(tandemlark::Transport)

class ServerAddressTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds tests by their slot names and pairs address with address_data by the suffix.
    // If only one of the two is renamed, the test has no table and its QFETCH calls fail.
    void address_data();
    void address();
    void hostNameKeepsTheTextUntouched_data();
    void hostNameKeepsTheTextUntouched();
    void error_data();
    void error();
    void transport_data();
    void transport();
};

void ServerAddressTest::address_data()
{
    QTest::addColumn<MailProtocol>("protocol");
    QTest::addColumn<QString>("text");
    QTest::addColumn<Form>("form");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    const auto pop3 = MailProtocol::Pop3;
    const auto smtp = MailProtocol::Smtp;
    const QString host = QStringLiteral("mail.example.com");
    QTest::newRow("pop3 host") << pop3 << host << Form::HostName << host << 110;
    QTest::newRow("pop3://") << pop3 << "pop3://" + host << Form::Pop3 << host << 110;
    QTest::newRow("pop3:// port") << pop3 << "pop3://" + host + ":1110" << Form::Pop3 << host
                                  << 1110;
    QTest::newRow("pop3s://") << pop3 << "pop3s://" + host << Form::Pop3s << host << 995;
    QTest::newRow("pop3s:// port")
        << pop3 << "pop3s://" + host + ":9950" << Form::Pop3s << host << 9950;
    QTest::newRow("smtp host") << smtp << host << Form::HostName << host << 25;
    QTest::newRow("smtp://") << smtp << "smtp://" + host << Form::Smtp << host << 25;
    QTest::newRow("smtp:// port") << smtp << "smtp://" + host + ":2525" << Form::Smtp << host
                                  << 2525;
    QTest::newRow("smtps://") << smtp << "smtps://" + host << Form::Smtps << host << 465;
    QTest::newRow("submission://")
        << smtp << "submission://" + host << Form::Submission << host << 587;
    QTest::newRow("submission:// port")
        << smtp << "submission://" + host + ":10587" << Form::Submission << host << 10587;
    // The port 9995 differs from the default 995, so this row fails if the port after an address
    // literal is ignored.
    QTest::newRow("IPv4 literal") << pop3 << QStringLiteral("pop3s://127.0.0.1:9995") << Form::Pop3s
                                  << QStringLiteral("127.0.0.1") << 9995;
    // The brackets mark where the address ends and are not part of the host: "[::1]:995" gives
    // host "::1", and only the colon behind the bracket starts the port.
    QTest::newRow("IPv6 literal, port") << pop3 << QStringLiteral("pop3s://[::1]:995")
                                        << Form::Pop3s << QStringLiteral("::1") << 995;
    QTest::newRow("IPv6 literal, no port") << smtp << QStringLiteral("smtps://[2001:db8::25]")
                                           << Form::Smtps << QStringLiteral("2001:db8::25") << 465;
    // The scheme is matched without regard to case, while the host name further down keeps the
    // capitals it was typed with.
    QTest::newRow("scheme in capitals") << pop3 << "POP3S://" + host << Form::Pop3s << host << 995;
    QTest::newRow("mixed-case scheme")
        << smtp << "SubMission://" + host << Form::Submission << host << 587;
    QTest::newRow("host name case kept")
        << pop3 << QStringLiteral("pop3s://Mail.Example.COM") << Form::Pop3s
        << QStringLiteral("Mail.Example.COM") << 995;
    // Spaces and tabs around the text are dropped once it has a known scheme. A plain host name
    // keeps them, as " mail.example.com " shows in the next table.
    QTest::newRow("white space around")
        << pop3 << "  pop3s://" + host + ":995 \t" << Form::Pop3s << host << 995;
    // A single slash at the end is let through, even behind a port: ":465/" still reads as 465.
    // Anything after that slash is refused, see the path rows of error_data.
    QTest::newRow("one trailing slash")
        << smtp << "smtps://" + host + ":465/" << Form::Smtps << host << 465;
    // Leading zeros do not make the number octal: "0025" is 25, not 21.
    QTest::newRow("leading zeros in the port")
        << smtp << "smtp://" + host + ":0025" << Form::Smtp << host << 25;
    // The last port in range; error_data has its neighbour 65536, which must be refused.
    QTest::newRow("highest port") << smtp << "smtp://" + host + ":65535" << Form::Smtp << host
                                  << 65535;
    QTest::newRow("international name")
        << pop3 << QStringLiteral("pop3s://m\u00fcnchen.example") << Form::Pop3s
        << QStringLiteral("m\u00fcnchen.example") << 995;
}

// The check of ok() has to come before the address is dereferenced: QVERIFY2 leaves the method
// when it fails and prints the parser's own error with it.
void ServerAddressTest::address()
{
    QFETCH(MailProtocol, protocol);
    QFETCH(QString, text);
    QFETCH(Form, form);
    QFETCH(QString, host);
    QFETCH(int, port);

    const ParsedServerAddress parsed = parseServerAddress(protocol, text);
    QVERIFY2(parsed.ok(), qPrintable(parsed.error));
    QVERIFY(parsed.error.isEmpty());
    QCOMPARE(parsed.address->form, form);
    QCOMPARE(parsed.address->host, host);
    QCOMPARE(int(parsed.address->port), port);
}

// Every text that is not one of the forms is what the box has always held: a host name,
// passed on exactly as typed.
void ServerAddressTest::hostNameKeepsTheTextUntouched_data()
{
    QTest::addColumn<QString>("text");
    for (const char *text : { "", "   ", "127.0.0.1", "mail.example.com", " mail.example.com ",
             "mail.example.com:995", "::1", "[::1]", "[::1]:995", "a b", "pop3s:mail.example.com",
             "pop3s:/mail.example.com", "pop3s//mail.example.com", "imaps://mail.example.com",
             "http://mail.example.com:80/", "://mail.example.com", "pop3s ://mail.example.com",
             "x-pop3s://mail.example.com", "\xc3\xa9t\xc3\xa9" })
        QTest::addRow("\"%s\"", text) << QString::fromUtf8(text);
}

void ServerAddressTest::hostNameKeepsTheTextUntouched()
{
    QFETCH(QString, text);
    // Both boxes get the same text, since a text that has none of the forms must be taken as a
    // host name in either.
    for (const MailProtocol protocol : { MailProtocol::Pop3, MailProtocol::Smtp }) {
        const ParsedServerAddress parsed = parseServerAddress(protocol, text);
        QVERIFY2(parsed.ok(), qPrintable(parsed.error));
        QCOMPARE(parsed.address->form, Form::HostName);
        QCOMPARE(parsed.address->host, text);
        // The port comes from the box and not from the text: "mail.example.com:995" still yields
        // 110 in the POP3 box and 25 in the SMTP box.
        QCOMPARE(int(parsed.address->port), protocol == MailProtocol::Pop3 ? 110 : 25);
        QCOMPARE(parsed.address->transport(), Transport::Plain);
        QVERIFY(!parsed.address->isSubmission());
    }
}

// The problem column holds only the first line of the message. The second line, which lists the
// accepted forms, depends on the box alone and is added in error().
void ServerAddressTest::error_data()
{
    QTest::addColumn<MailProtocol>("protocol");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("problem");

    const auto pop3 = MailProtocol::Pop3;
    const auto smtp = MailProtocol::Smtp;
    QTest::newRow("no host") << pop3 << QStringLiteral("pop3s://")
                             << QStringLiteral("No server name after \"pop3s://\".");
    // The third slash counts as the one allowed trailing slash, so nothing is left for the name
    // and the message is the same as for a scheme with nothing behind it.
    QTest::newRow("only a slash") << smtp << QStringLiteral("smtps:///")
                                  << QStringLiteral("No server name after \"smtps://\".");
    QTest::newRow("port without host") << smtp << QStringLiteral("submission://:587")
                                       << QStringLiteral("No server name after \"submission://\".");
    // The message quotes the scheme in small letters, however it was typed.
    QTest::newRow("scheme in capitals, no host")
        << pop3 << QStringLiteral("POP3://") << QStringLiteral("No server name after \"pop3://\".");
    // A colon announces a port, so an empty one is an error and does not fall back to the default
    // 995.
    QTest::newRow("empty port") << pop3 << QStringLiteral("pop3s://mail.example.com:")
                                << QStringLiteral("No port after \":\".");
    QTest::newRow("port 0") << pop3 << QStringLiteral("pop3s://mail.example.com:0")
                            << QStringLiteral(
                                   "\"0\" is not a port: a port is a number from 1 to 65535.");
    QTest::newRow("port too high")
        << smtp << QStringLiteral("smtps://mail.example.com:65536")
        << QStringLiteral("\"65536\" is not a port: a port is a number from 1 to 65535.");
    // The value would be 465, but ten digits are refused where the four of "0025" are accepted:
    // length counts as well as value.
    QTest::newRow("port far too long")
        << smtp << QStringLiteral("smtps://mail.example.com:0000000465")
        << QStringLiteral("\"0000000465\" is not a port: a port is a number from 1 to 65535.");
    QTest::newRow("port with letters")
        << pop3 << QStringLiteral("pop3s://mail.example.com:pop3s")
        << QStringLiteral("\"pop3s\" is not a port: a port is a number from 1 to 65535.");
    // Number conversions often take a sign and would read this as 995; a port here consists of
    // digits only.
    QTest::newRow("signed port")
        << pop3 << QStringLiteral("pop3s://mail.example.com:+995")
        << QStringLiteral("\"+995\" is not a port: a port is a number from 1 to 65535.");
    // Everything behind the colon is quoted as the port. Without a port, as in the next row, the
    // path is quoted together with the host instead.
    QTest::newRow("path after the port")
        << pop3 << QStringLiteral("pop3s://mail.example.com:995/INBOX")
        << QStringLiteral("\"995/INBOX\" is not a port: a port is a number from 1 to 65535.");
    QTest::newRow("path") << pop3 << QStringLiteral("pop3s://mail.example.com/INBOX")
                          << QStringLiteral("\"mail.example.com/INBOX\" is not a server name.");
    QTest::newRow("user name") << smtp << QStringLiteral("smtps://me@mail.example.com")
                               << QStringLiteral("\"me@mail.example.com\" is not a server name.");
    QTest::newRow("space in the host")
        << smtp << QStringLiteral("smtps://mail example.com")
        << QStringLiteral("\"mail example.com\" is not a server name.");
    QTest::newRow("IPv6 without brackets")
        << pop3 << QStringLiteral("pop3s://::1")
        << QStringLiteral("An IPv6 address is written in brackets, as in pop3s://[::1].");
    // Without brackets nobody can tell whether 465 is a port or the last group of the address, so
    // the text is refused with a hint that uses the scheme typed.
    QTest::newRow("IPv6 without brackets, with port")
        << smtp << QStringLiteral("smtps://2001:db8::25:465")
        << QStringLiteral("An IPv6 address is written in brackets, as in smtps://[::1].");
    QTest::newRow("bracket not closed") << pop3 << QStringLiteral("pop3s://[::1:995")
                                        << QStringLiteral("\"[::1:995\" is not an IPv6 address.");
    QTest::newRow("IPv4 in brackets") << pop3 << QStringLiteral("pop3s://[127.0.0.1]:995")
                                      << QStringLiteral("\"[127.0.0.1]\" is not an IPv6 address.");
    QTest::newRow("name in brackets")
        << pop3 << QStringLiteral("pop3s://[mail.example.com]")
        << QStringLiteral("\"[mail.example.com]\" is not an IPv6 address.");
    // QHostAddress itself would take them: it trims white space and stops at a NUL.
    QTest::newRow("spaces inside the brackets")
        << pop3 << QStringLiteral("pop3s://[ ::1 ]:995")
        << QStringLiteral("\"[ ::1 ]\" is not an IPv6 address.");
    QTest::newRow("tab inside the brackets")
        << smtp << QStringLiteral("smtps://[::1\t]")
        << QStringLiteral("\"[::1\t]\" is not an IPv6 address.");
    // The NUL is joined on as a QChar, and the expected message contains it too: the comparison
    // covers the whole length and does not stop at the NUL.
    QTest::newRow("NUL inside the brackets")
        << pop3 << QStringLiteral("pop3s://[::1") + QChar(0) + QStringLiteral("]")
        << QStringLiteral("\"[::1") + QChar(0) + QStringLiteral("]\" is not an IPv6 address.");
    QTest::newRow("NUL and more inside the brackets")
        << smtp << QStringLiteral("submission://[::1") + QChar(0) + QStringLiteral("junk]:587")
        << QStringLiteral("\"[::1") + QChar(0) + QStringLiteral("junk]\" is not an IPv6 address.");
    QTest::newRow("line break inside the brackets")
        << smtp << QStringLiteral("smtp://[\n::1]")
        << QStringLiteral("\"[\n::1]\" is not an IPv6 address.");
    // Digits right behind the bracket are not taken for a port; it needs its colon.
    QTest::newRow("junk after the brackets")
        << smtp << QStringLiteral("smtps://[::1]465")
        << QStringLiteral("\"[::1]465\" is not a server name.");
    QTest::newRow("bad port after IPv6")
        << smtp << QStringLiteral("smtps://[::1]:99999")
        << QStringLiteral("\"99999\" is not a port: a port is a number from 1 to 65535.");
    QTest::newRow("SMTP scheme in the POP3 box")
        << pop3 << QStringLiteral("smtps://mail.example.com")
        << QStringLiteral("\"smtps://\" names an SMTP server, not a POP3 server.");
    QTest::newRow("submission in the POP3 box")
        << pop3 << QStringLiteral("submission://mail.example.com")
        << QStringLiteral("\"submission://\" names an SMTP server, not a POP3 server.");
    QTest::newRow("POP3 scheme in the SMTP box")
        << smtp << QStringLiteral("Pop3s://mail.example.com")
        << QStringLiteral("\"pop3s://\" names a POP3 server, not an SMTP server.");
}

void ServerAddressTest::error()
{
    QFETCH(MailProtocol, protocol);
    QFETCH(QString, text);
    QFETCH(QString, problem);

    const ParsedServerAddress parsed = parseServerAddress(protocol, text);
    QVERIFY(!parsed.ok());
    const QString forms = protocol == MailProtocol::Pop3
        ? QStringLiteral(
            "The POP3 server box takes HOST, pop3://HOST[:PORT] or pop3s://HOST[:PORT].")
        : QStringLiteral("The SMTP server box takes HOST, smtp://HOST[:PORT], smtps://HOST[:PORT] "
                         "or submission://HOST[:PORT].");
    QCOMPARE(parsed.error, problem + QStringLiteral("\r\n") + forms);
}

void ServerAddressTest::transport_data()
{
    QTest::addColumn<MailProtocol>("protocol");
    QTest::addColumn<QString>("text");
    QTest::addColumn<Transport>("transport");
    QTest::addColumn<bool>("submission");

    const auto pop3 = MailProtocol::Pop3;
    const auto smtp = MailProtocol::Smtp;
    QTest::newRow("pop3://") << pop3 << QStringLiteral("pop3://h") << Transport::Plain << false;
    QTest::newRow("pop3s://") << pop3 << QStringLiteral("pop3s://h") << Transport::ImplicitTls
                              << false;
    QTest::newRow("smtp://") << smtp << QStringLiteral("smtp://h") << Transport::Plain << false;
    QTest::newRow("smtps://") << smtp << QStringLiteral("smtps://h") << Transport::ImplicitTls
                              << true;
    QTest::newRow("submission://")
        << smtp << QStringLiteral("submission://h") << Transport::StartTls << true;
}

void ServerAddressTest::transport()
{
    QFETCH(MailProtocol, protocol);
    QFETCH(QString, text);
    QFETCH(Transport, transport);
    QFETCH(bool, submission);

    const ParsedServerAddress parsed = parseServerAddress(protocol, text);
    QVERIFY2(parsed.ok(), qPrintable(parsed.error));
    QCOMPARE(parsed.address->transport(), transport);
    QCOMPARE(parsed.address->isSubmission(), submission);
}

// Nothing here needs a window, so the test runs on a core application and without a display.
QTEST_GUILESS_MAIN(ServerAddressTest)
#include "tst_serveraddress.moc"
