#pragma once

#include "window/FileServices.h"

#include <QObject>

namespace tandemlark {

class OutboxListing;
class StatusBox;

// Keeps "smtp.log" in the outbox folder: every change of the SMTP status box appends the
// box's whole text and CR LF. The file is opened and closed per entry, created when
// missing and never shortened; the folder is taken anew at every change. Only a regular
// file is written: a symbolic link, a pipe or a device named smtp.log is a failure, so the
// exchange can never be sent into another file through the outbox folder.
class SmtpLog : public QObject {
    Q_OBJECT
public:
    SmtpLog(const StatusBox &smtpStatus, const OutboxListing &listing, QObject *parent = nullptr);

    static inline const QString fileName = QStringLiteral("smtp.log");

signals:
    void appendFailed(const tandemlark::FileError &error);

private:
    void append();

    const StatusBox &m_smtpStatus;
    const OutboxListing &m_listing;
};

} // namespace tandemlark
