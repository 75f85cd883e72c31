// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tandemlark {

class SmtpLog;
class StatusBox;

// Every change of the SMTP status box goes to the log as it is made, before the code that
// made it goes on, so the log holds the exchange in the order it was shown; the log writes
// what it holds when the box is committed, and at the end of each turn of the event loop.
void feedSmtpLog(const StatusBox &smtpStatus, SmtpLog &log);

} // namespace tandemlark
