// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace tandemlark {

// Where the folder "Inbox" lives. Beside the program, as it always did, where an "Inbox"
// there can be written or the program's folder can be (the inbox is then made in it). A
// program installed into a bin folder (/usr/bin by the package, /usr/local/bin or
// ~/.local/bin by cmake --install), or one with neither beside it, keeps it in the per-user
// data folder of the XDG base directory rules instead: $XDG_DATA_HOME/tandemlark, by default
// ~/.local/share/tandemlark. That folder is made when missing.
namespace InboxLocation {

// The folder that holds "Inbox" for this run of the program.
QString folderHoldingInbox();

// The same choice for a program in applicationFolder, with userDataFolder standing for
// $XDG_DATA_HOME.
QString folderHoldingInbox(const QString &applicationFolder, const QString &userDataFolder);

} // namespace InboxLocation

} // namespace tandemlark
