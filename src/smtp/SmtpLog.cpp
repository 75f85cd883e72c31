#include "SmtpLog.h"

#include "window/OutboxListing.h"
#include "window/StatusBox.h"

#include <cerrno>

namespace tandemlark {

SmtpLog::SmtpLog(const StatusBox &smtpStatus, const OutboxListing &listing, QObject *parent)
    : QObject(parent)
    , m_smtpStatus(smtpStatus)
    , m_listing(listing)
{
    connect(&smtpStatus, &StatusBox::Change, this, &SmtpLog::append);
}

void SmtpLog::append()
{
    // Without a folder there is no outbox, and the log must not land in the root instead.
    if (m_listing.path().isEmpty()) {
        emit appendFailed({ ENOENT, QStringLiteral("No outbox folder has been chosen.") });
        return;
    }
    if (const FileStatus error
        = FileServices::appendTextFile(m_listing.OutboxPath(fileName), m_smtpStatus.text()))
        emit appendFailed(*error);
}

} // namespace tandemlark
