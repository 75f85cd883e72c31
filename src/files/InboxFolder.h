// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace tandemlark {

// The folder "Inbox" beside the program, where downloaded mail and the welcome file live.
class InboxFolder {
public:
    explicit InboxFolder(QString applicationFolder);

    // The inbox folder itself for an empty name, otherwise the file name in it. With the
    // program at the root "/" the path goes on directly with "Inbox".
    QString InboxPath(const QString &name = {}) const;

private:
    QString m_applicationFolder;
};

} // namespace tandemlark
