// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "files/FileServices.h"

#include <QByteArray>
#include <QString>

namespace tandemlark {

class InboxFolder;
class StatusBox;

// The built-in welcome message, a complete plain-text mail: 7-bit, CR LF line ends. It names
// the inbox folder this run uses: beside the program in programFolder, or the per-user one.
QByteArray welcomeMessage(
    const InboxFolder &inbox, const QString &programFolder = FileServices::applicationFolder());

// The start-up work: write the status box's text (the welcome message) to "about.eml",
// making the inbox folder once if it is missing, then show "POP Status". Any other failure
// ends it silently, leaving the box and any existing file as they were. Never shows a box.
void loadInbox(const InboxFolder &inbox, StatusBox &popStatus);

// What the application tells the desktop before its window is made: its name, its icon (decoded
// here once, for the application and every window) and its desktop entry.
void describeApplication();

} // namespace tandemlark
