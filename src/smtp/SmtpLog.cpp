#include "SmtpLog.h"

#include "window/OutboxListing.h"
#include "window/StatusBox.h"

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
    if (const FileStatus error
        = FileServices::appendTextFile(m_listing.OutboxPath(fileName), m_smtpStatus.text()))
        emit appendFailed(*error);
}

} // namespace tandemlark
