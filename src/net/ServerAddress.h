#pragma once

#include <QString>

#include <optional>

// What a server box holds: a plain host name, as it always did, or a URL-like form that names
// how the session travels and on which port.
//
// How the sessions and the connection use it (the parts not built yet):
//
// - Connection gains `ConnectSecure(host, port)` (TLS from the first byte: QSslSocket::
//   connectToHostEncrypted, whose peer verify name is the host typed) and
//   `[[nodiscard]] std::optional<SocketError> StartTls()` (QSslSocket::startClientEncryption on
//   the open connection) with a signal `Secured()` once the handshake is done. A plain
//   session keeps its QTcpSocket; StartTls moves the open connection to a QSslSocket on a
//   second descriptor of the same system socket. The socket gets `tlsConfiguration(extra)`
//   (CertificateCheck.h) before the handshake; `extra` is empty in the program and set by a
//   test through a seam of TcpConnection only.
// - Certificates: on QSslSocket::sslErrors the connection keeps `certificateRefusal(errors,
//   socket->peerCertificate(), host)` and never calls ignoreSslErrors; the handshake then fails
//   (errorOccurred with SslHandshakeFailedError, always after sslErrors) and the connection
//   raises Error with SocketErrorNumber::CertificateRefused = 10202 and those words, or with
//   TlsHandshakeFailed = 10201 and "The secure connection could not be set up: " + Qt's text
//   when no certificate was at fault (no common protocol, the server does not speak TLS).
//   Both numbers lie outside the Windows socket ranges (10004-10112, 11001-11031), so neither
//   can be mistaken for one of those; 10071 already means WSAEREMOTE there.
// - No bytes from before TLS: StartTls fails with an error (and aborts the connection) when
//   anything is still unread, QSslSocket::bytesAvailable() in unencrypted mode counting its
//   plain socket's buffer too; the session checks its own reply buffer first, since a server
//   may put bytes right behind its "220" reply in the same segment. Bytes that arrive after
//   the check are fed to the handshake, which fails on them. Without the check Qt would hand
//   such bytes out after the handshake as if they had come encrypted (tst_tlsbasics shows it).
// - SmtpSession: the plain forms keep HELO. smtps:// connects with ConnectSecure and sends
//   "EHLO [address literal]" (RFC 5321 section 4.1.3) once the greeting arrives;
//   submission:// sends EHLO in plain text, then STARTTLS (RFC 3207) if the EHLO reply lists
//   it, else no further command and a box; after "220" StartTls, and on Secured a second EHLO
//   (RFC 3207 section 4.2: nothing learnt before TLS is kept). New states after the existing
//   0-5: AwaitingEhloReply, AwaitingStartTlsReply, AwaitingTls, AwaitingSecureEhloReply,
//   AwaitingAuthReply, AwaitingLoginUserPrompt, AwaitingLoginPasswordPrompt. With AUTH
//   offered (RFC 4954): "AUTH PLAIN " + base64("\0user\0password") (RFC 4616), or AUTH LOGIN
//   and its two 334 prompts when PLAIN is missing; 235 goes on as the HELO reply does today
//   (GetNext, MAIL FROM); 535 ends the session with a box that quotes the reply. The status
//   box and smtp.log show "AUTH PLAIN ****" and "****" for each LOGIN line.
// - Pop3Session: pop3s:// uses ConnectSecure and is otherwise the session of today.
// - A text with an error is refused on the click, before any connection, with an
//   exclamation box holding `error` (as "Enter Smtp server name!" is); the bare host form
//   takes the session's own port (the tests' seam) instead of the well-known one. An empty
//   box keeps its checks of today, which come first.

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

} // namespace tandemlark
