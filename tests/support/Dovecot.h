// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace tandemlark::test {

// Who a private Dovecot's mail belongs to, and how its own processes run. Dovecot refuses mail
// owned by root: as root the mail belongs to the system user "mail". Where files cannot be
// given to it (a user namespace maps no other user, a root without CAP_CHOWN), and for everyone
// else, everything runs as the user who runs the tests, with Dovecot's unprivileged settings.
struct DovecotMailOwner {
    uint uid = 0;
    uint gid = 0;
    bool chownMail = false; // the mail belongs to another user than the one running the tests
    QString settings; // what the configuration needs for that owner, after everything else
    QString error; // empty when the owner was found
};

// Finds the owner and gives it every file and folder under mailRoot.
DovecotMailOwner takeMailOwnership(const QString &mailRoot);

// A private Dovecot POP3 server on a free loopback port, with one passwd-file user and a
// Maildir, all in a temporary folder. Nothing of the system's Dovecot set-up is used.
class Dovecot {
public:
    static inline const QString user = QStringLiteral("tester");
    static inline const QString password = QStringLiteral("p4ss word");

    Dovecot() = default;
    ~Dovecot();
    Dovecot(const Dovecot &) = delete;
    Dovecot &operator=(const Dovecot &) = delete;

    // Before start: Debian's defaults for logging in (plain text refused, disable_plaintext_auth
    // = yes) with `ssl = required`, the given certificate, and a pop3s listener beside the
    // plain one (on securePort, or a free one if 0).
    void requireTls(const QString &certificatePath, const QString &keyPath, quint16 securePort = 0);
    quint16 securePort() const { return m_securePort; }
    // Before start: more settings, appended to the configuration (@ROOT@ and @ADDRESS@ are
    // filled in), such as an auth socket for a mail server's logins.
    void addSettings(const QString &settings) { m_extraSettings += settings; }
    QString root() const { return m_root.path(); }
    QString log() const;

    // Empty on success, else what went wrong. Port 0 picks a free one.
    QString start(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    void stop();
    quint16 port() const { return m_port; }

    // Puts messages into the Maildir as a delivery agent would; LF line ends, which
    // Dovecot serves as CR LF.
    bool deliver(const QList<QByteArray> &messages);
    // One message written by write into its Maildir file, for messages too large to hold.
    bool deliverWritten(const std::function<bool(QFile &)> &write);
    // Messages still in the mailbox, new or seen.
    int messageCount() const;
    void clearMailbox();
    QString maildir() const;

private:
    bool placeMessage(const std::function<bool(QFile &)> &write);
    void announceDelivery();

    QString m_error;
    QTemporaryDir m_root;
    quint16 m_port = 0;
    quint16 m_securePort = 0;
    QString m_extraSettings; // appended to the configuration; later settings win
    DovecotMailOwner m_owner;
    int m_delivered = 0;
    int m_deliveries = 0;
    bool m_running = false;
};

// The CR LF form of a message as Dovecot serves it.
QByteArray withCrLf(const QByteArray &lfMessage);

// A large message as the Maildir holds it: LF-ended lines of every length up to 998, one in
// seven beginning with "." (Dovecot stuffs those), written block by block, at least size bytes.
// Returns the digest (digestOfFile) of what the inbox file must hold: the CR LF form, one CR LF
// more at the end; empty when the file could not be written.
QByteArray writeLargeMessage(QFile &file, qint64 size);
QByteArray digestOfFile(const QString &path);

// A free loopback port, found by binding port 0.
quint16 freeLoopbackPort();

} // namespace tandemlark::test
