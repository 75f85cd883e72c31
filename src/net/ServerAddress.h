// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <optional>

// What a server box holds: a plain host name, as it always did, or a URL-like form that names
// how the session travels and on which port.
//
// How the sessions use it: Pop3Session and SmtpSession read their box with
// parseServerAddress on the click; a text with an error is refused there, before any
// connection, with an exclamation box holding `error` (as "Enter Smtp server name!" is, whose
// check comes first). The bare host form takes the session's own port (the tests' seam)
// instead of the well-known one. pop3s:// and smtps:// connect with Connection::ConnectSecure,
// submission:// says EHLO in plain text and then requires STARTTLS (Connection::StartTls);
// the plain forms are the sessions of old.

namespace tandemlark {

enum class MailProtocol { Pop3, Smtp };

// How a session's bytes travel.
enum class Transport {
    Plain,
    ImplicitTls, // TLS from the first byte (RFC 8314, section 3.3)
    StartTls, // a plain greeting and EHLO, then STARTTLS, which is required (RFC 3207)
};

struct ServerAddress {
    enum class Form {
        HostName, // the whole text, untouched: the plain session of old
        Pop3, // pop3://HOST[:PORT], plain
        Pop3s, // pop3s://HOST[:PORT], implicit TLS
        Smtp, // smtp://HOST[:PORT], plain, HELO
        Smtps, // smtps://HOST[:PORT], implicit TLS, EHLO and login
        Submission, // submission://HOST[:PORT], STARTTLS, EHLO and login
    };

    static constexpr quint16 pop3Port = 110;
    static constexpr quint16 pop3sPort = 995; // RFC 8314, section 7.3
    static constexpr quint16 smtpPort = 25;
    static constexpr quint16 smtpsPort = 465; // RFC 8314, section 7.3
    static constexpr quint16 submissionPort = 587; // RFC 6409, section 3.1

    Form form = Form::HostName;
    // What to connect to and what the certificate must name: an IPv6 literal without its
    // brackets.
    QString host;
    quint16 port = 0;

    Transport transport() const;
    // The port a session connects to: the form's own, or for the bare host form the
    // session's.
    quint16 connectPort(quint16 sessionPort) const
    {
        return form == Form::HostName ? sessionPort : port;
    }
    // EHLO, and AUTH where the server offers it, instead of HELO.
    bool isSubmission() const { return form == Form::Smtps || form == Form::Submission; }

    friend bool operator==(const ServerAddress &, const ServerAddress &) = default;
};

struct ParsedServerAddress {
    std::optional<ServerAddress> address;
    QString error; // the text of the box when there is no address

    bool ok() const { return address.has_value(); }
};

// Reads the text of the POP3 or SMTP server box.
//
// - A text that begins, after leading white space, with one of this box's schemes followed
//   by "://" (any letter case, RFC 3986 section 3.1) is read strictly: a host name or an
//   IPv6 literal in brackets, then optionally ":" and a port from 1 to 65535, then optionally
//   one "/". Anything else there (no host, a bad or empty port, a user name, a path, white
//   space, an IPv6 address without brackets) is an error.
// - The other box's schemes are an error too, naming what this box takes.
// - Every other text, an unknown scheme included, is a host name exactly as typed, on the
//   protocol's well-known port: what the box has always meant. Whether it names a host is
//   left to the connection, as before.
ParsedServerAddress parseServerAddress(MailProtocol protocol, const QString &text);

// The box's text for a form: "submission://mail.example.com", "pop3://[::1]:1110"; the port
// is left out where it is the form's own.
QString serverBoxText(ServerAddress::Form form, const QString &host, quint16 port);

// The ports of TLS from the first byte, 465 and 995, whose servers wait in silence for the
// client's TLS hello: a plain or STARTTLS form gets no greeting there.
bool isImplicitTlsPort(MailProtocol protocol, quint16 port);
// How long a plain or STARTTLS form waits for a greeting from such a port, instead of the
// five minutes of the protocol: a real greeting comes within seconds, and a user who picked
// the wrong form learns it well before then.
constexpr int implicitTlsPortGreetingTimeoutMs = 15'000;
// How long a session on port waits for the server's greeting: replyTimeoutMs, or less where a
// plain or STARTTLS form is pointed at a port of TLS from the first byte.
int greetingTimeoutMs(
    MailProtocol protocol, const ServerAddress &server, quint16 port, int replyTimeoutMs);

// Words for the box when the server on the port connected to (for the bare host form, the
// session's own) did not speak as the form expects:
// - a secure form's handshake met a server in plain text: the form that fits its port;
QString formsForPlainTextServer(MailProtocol protocol, const QString &host, quint16 port);
// - a plain or STARTTLS form got no greeting from a port of TLS from the first byte: the
//   secure form. Empty for any other port.
QString formForSilentTlsPort(MailProtocol protocol, const QString &host, quint16 port);
// (A refused certificate's advice is the connection's own, fitted to the fault:
// CertificateCheck.h.)
// Which of these fits a socket error (SocketErrorNumber) of a session on port that had (or
// had not yet) been greeted; empty when none does.
QString adviceOnFailure(MailProtocol protocol, const ServerAddress &server, quint16 port,
    qint16 errorNumber, bool greeted);

// The job as its button names it and the server as the box holds it, always with the port
// connected to: "Send Mail: submission://smtp.example.net:587", "Get Mail: 127.0.0.1:110".
QString connectionName(MailProtocol protocol, const ServerAddress &server, quint16 port);

// The box of a socket error of a session on port: "Winsock Error: #N", then on the next line
// the job, the server as typed with the port it was reached on, and what happened:
// "Get Mail: pop3s://pop.example.net:995: Connection refused: ...". A box with several
// connections open, or seen long after the click, still says which one failed.
QString socketErrorBox(MailProtocol protocol, const ServerAddress &server, quint16 port,
    qint16 errorNumber, const QString &text);

} // namespace tandemlark
