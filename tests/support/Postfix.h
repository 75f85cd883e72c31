// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

namespace tandemlark::test {

// A private Postfix smtpd on a free loopback port, with the rules that strict sites use. Its
// configuration, queue and data folders live in a temporary folder; nothing of the system's
// Postfix set-up is read or changed. It is the system's Postfix or, where another mail server
// is installed, the package that scripts/install-deps unpacked into the user's cache.
// Everything it accepts is relayed to a server behind it (the tests' SMTP sink), which keeps
// each envelope and message as delivered.
class Postfix {
public:
    Postfix() = default;
    ~Postfix();
    Postfix(const Postfix &) = delete;
    Postfix &operator=(const Postfix &) = delete;

    // Empty when a private Postfix can run here, else the reason in one line.
    static QString unavailableReason();

    // Empty on success, else what went wrong. relayPort is the server behind it on address.
    QString start(quint16 relayPort, const QString &address = QStringLiteral("127.0.0.1"));
    // An instance of another make-up: main.cf and master.cf's listening services (the daemons
    // behind them are added) with @NAME@ for each name of values, and @ROOT@ for the
    // instance's folder; where Postfix lies and whom it runs as is added to main.cf. It has
    // started once probePort on address greets with 220.
    QString startWith(const QByteArray &mainCf, const QByteArray &listeners,
        const QMap<QString, QString> &values, const QString &address, quint16 probePort);
    void stop();
    quint16 port() const { return m_port; }
    // Postfix's own log of this instance, for failure messages.
    QString log() const;

private:
    QString run(const QString &command);

    QTemporaryDir m_root;
    QString m_installation; // where the Postfix that runs lies, "/" for the system's
    quint16 m_port = 0;
    bool m_running = false;
};

} // namespace tandemlark::test
