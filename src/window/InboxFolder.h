#pragma once

#include <QByteArray>
#include <QString>

namespace tandemlark {

class StatusBox;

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

// The built-in welcome message, a complete plain-text mail: 7-bit, CR LF line ends.
QByteArray welcomeMessage();

// The start-up work: write the status box's text (the welcome message) to "about.eml",
// making the inbox folder once if it is missing, then show "POP Status". Any other failure
// ends it silently, leaving the box and any existing file as they were. Never shows a box.
void loadInbox(const InboxFolder &inbox, StatusBox &popStatus);

} // namespace tandemlark
