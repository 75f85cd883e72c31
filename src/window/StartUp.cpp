// SPDX-License-Identifier: GPL-3.0-or-later
#include "StartUp.h"

#include "StatusBox.h"
#include "feedback/MessageBoxes.h"
#include "files/FileServices.h"
#include "files/InboxFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>

#include <optional>

namespace tandemlark {

namespace {

// One line each; paragraphs are single long lines, as mail readers rewrap them. An empty line
// follows each paragraph; a separator line leads straight into the paragraph it heads.
const char *const welcomeLines[] = {
    "MIME-Version: 1.0",
    "Date: 24 Jul 2003 09:47:57 -0000",
    "From: tandemlark@example.org",
    "To: tandemlark-users@lists.example.org",
    "Subject: About Tandemlark",
    "Reply-To: tandemlark@example.org",
    "Content-Type: text/plain",
    "Content-Transfer-Encoding: 7bit",
    "",
    "Welcome to Tandemlark, a small mail program that does two things well: it fetches your mail "
    "from a POP3 server and it sends the messages waiting in a folder of yours through an SMTP "
    "server. Tandemlark writes this message into your Inbox folder afresh at every start.",
    "",
    "--- Getting your mail ---",
    "Type the name of your POP3 server, your user name and your password into the Download Mail "
    "box, then press Get Mail (or Alt+G). Every message in your mailbox is stored in the folder "
    "{inbox}, one plain-text file per message, named by its number, such as 1.eml. A message "
    "is deleted on the server only after its file is safely on disk, and an earlier file of the "
    "same name is never overwritten.",
    "",
    "The box beside the button shows the last reply of the server, so you can follow what is "
    "going on. Any file ending in .eml opens in a text editor or in most mail programs. Nothing "
    "is remembered between runs: type your servers, your user name and your password each time.",
    "",
    "--- Sending your mail ---",
    "Put each message you want to send into a folder as a file ending in .eml or .txt, with a "
    "From line and a To line at the top, then an empty line, then your text. Choose that folder "
    "with the drive and folder lists in the Send Mail box, check the name of your SMTP server, "
    "and press Send Mail. Every file with a sender and a recipient goes out on one connection; "
    "files without them are passed over. Sent files stay in the folder, unchanged, so the next "
    "Send Mail sends every one of them again, to all its recipients.",
    "",
    "The whole conversation with the SMTP server is added to the file smtp.log in the same "
    "folder, so you can see what was sent and what the server answered. A plain server "
    "name travels unencrypted: write pop3s://, smtps:// or submission:// before it for TLS. "
    "Enjoy your mail!",
    "",
    "Cheers,",
    "Robin",
    "",
    ".",
};

// A path as the message can hold it: it is 7-bit text, so a path with any other character
// (or a control character) is left out, and the words alone say which folder it is.
std::optional<QByteArray> printablePath(const QString &path)
{
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return std::nullopt;
    }
    return path.toLatin1();
}

// The inbox as the user finds it: which folder it is, and its path where the message can
// hold it.
QByteArray inboxDescription(const InboxFolder &inbox, const QString &programFolder)
{
    const QString inboxPath = inbox.InboxPath();
    const bool besideProgram
        = QDir::cleanPath(QFileInfo(inboxPath).path()) == QDir::cleanPath(programFolder);
    QByteArray description = besideProgram ? QByteArrayLiteral("Inbox beside the program")
                                           : QByteArrayLiteral("Inbox in your own data folder");
    if (const std::optional<QByteArray> path = printablePath(inboxPath))
        description += " (" + *path + ')';
    return description;
}

enum class FolderRetry { Allowed, AlreadyMade };

void runLoad(const InboxFolder &inbox, StatusBox &popStatus, FolderRetry retry)
{
    const FileStatus error = FileServices::writeTextFile(
        inbox.InboxPath(QStringLiteral("about.eml")), popStatus.text());
    if (!error) {
        popStatus.setText(QByteArrayLiteral("POP Status"));
        return;
    }
    // Only a missing inbox folder is mended, and only once per start: a folder that cannot
    // be made, or a path that stays missing after it was made, ends the load quietly.
    if (!error->isPathNotFound() || retry == FolderRetry::AlreadyMade)
        return;
    if (FileServices::makeFolder(inbox.InboxPath()))
        return;
    runLoad(inbox, popStatus, FolderRetry::AlreadyMade);
}

} // namespace

QByteArray welcomeMessage(const InboxFolder &inbox, const QString &programFolder)
{
    QByteArray message;
    for (const char *line : welcomeLines) {
        message += line;
        message += "\r\n";
    }
    return message.replace("{inbox}", inboxDescription(inbox, programFolder));
}

void loadInbox(const InboxFolder &inbox, StatusBox &popStatus)
{
    runLoad(inbox, popStatus, FolderRetry::Allowed);
}

void describeApplication()
{
    QGuiApplication::setApplicationName(applicationTitle);
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/tandemlark.png")));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tandemlark.Tandemlark"));
}

} // namespace tandemlark
