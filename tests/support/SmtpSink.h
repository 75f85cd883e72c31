// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace tandemlark::test {

// The test SMTP server (python3-aiosmtpd) on a free loopback port; it stores what it
// receives in a temporary folder.
class SmtpSink {
public:
    struct Received {
        QByteArray mailFrom;
        QByteArrayList rcptTo;
        QByteArray data; // after un-stuffing
    };

    SmtpSink() = default;
    ~SmtpSink();
    SmtpSink(const SmtpSink &) = delete;
    SmtpSink &operator=(const SmtpSink &) = delete;

    // Empty on success, else what went wrong. Port 0 picks a free one.
    QString start(const QString &address = QStringLiteral("127.0.0.1"), quint16 port = 0);
    quint16 port() const { return m_port; }
    int receivedCount() const;
    QList<Received> received() const;
    void clear();

private:
    QTemporaryDir m_store;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace tandemlark::test
