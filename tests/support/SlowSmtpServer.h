// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TestPki.h"

#include <QByteArrayList>
#include <QProcess>
#include <QString>

namespace tandemlark::test {

// The SMTP server of slow_smtp_server.py, in a process of its own (so that its work is not
// timed as the program's): plain, smtps or submission, reading at most a given number of bytes
// a second, keeping of each message only the length and SHA-256 of its un-stuffed data.
class SlowSmtpServer {
public:
    enum class Mode { Plain, Smtps, Submission };

    SlowSmtpServer() = default;
    ~SlowSmtpServer();
    SlowSmtpServer(const SlowSmtpServer &) = delete;
    SlowSmtpServer &operator=(const SlowSmtpServer &) = delete;

    // Empty once it listens on a free port of address, else why not. The certificate serves
    // the secure modes.
    QString start(Mode mode, qint64 bytesPerSecond, const QString &address,
        const TestCertificate &certificate);
    quint16 port() const { return m_port; }

    // What the server said since the start, a line each: "MESSAGE length sha256" for each
    // message and "DATA-COMMANDS n" when a client has gone. Waits up to timeoutMs until a
    // client has gone.
    QByteArrayList reportsOfOneClient(int timeoutMs);

private:
    QProcess m_process;
    quint16 m_port = 0;
    QByteArrayList m_reports;
};

} // namespace tandemlark::test
