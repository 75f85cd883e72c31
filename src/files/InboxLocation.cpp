// SPDX-License-Identifier: GPL-3.0-or-later
#include "InboxLocation.h"

#include "FileServices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandemlark::InboxLocation {

namespace {

const char *const perUserFolderName = "tandemlark";

// The effective user's right to add files, as the system decides it (read-only mounts
// included), not only what the permission bits say.
bool canWriteInto(const QString &folder)
{
    return ::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK | X_OK, AT_EACCESS)
        == 0;
}

// An "Inbox" that is already there and takes new files: earlier mail is in it, so it stays
// the inbox even where the folder around it cannot be written (a read-only mount, a folder
// of another user's with an inbox made for this one).
bool hasUsableInboxBeside(const QString &folder)
{
    const QString inbox = QDir(folder).filePath(QStringLiteral("Inbox"));
    return QFileInfo(inbox).isDir() && canWriteInto(inbox);
}

// A bin folder holds programs, not data (the FHS layout that installs follow).
bool isInstalledProgramFolder(const QString &folder)
{
    return QFileInfo(folder).fileName() == QLatin1String("bin");
}

// Makes the folder and its missing parents. The XDG rules ask for 0700 on what is made there,
// and mail is private anyway.
bool makePrivatePath(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).path();
    if (parent == path || !makePrivatePath(parent))
        return false;
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST;
}

} // namespace

QString folderHoldingInbox(const QString &applicationFolder, const QString &userDataFolder)
{
    if (userDataFolder.isEmpty()
        || (!isInstalledProgramFolder(applicationFolder)
            && (hasUsableInboxBeside(applicationFolder) || canWriteInto(applicationFolder))))
        return applicationFolder;
    const QString folder
        = QDir::cleanPath(userDataFolder + u'/' + QLatin1String(perUserFolderName));
    // When it cannot be made, the start-up's load finds no inbox and ends quietly, and Get
    // Mail reports the failure to store.
    makePrivatePath(folder);
    return folder;
}

QString folderHoldingInbox()
{
    return folderHoldingInbox(FileServices::applicationFolder(),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
}

} // namespace tandemlark::InboxLocation
