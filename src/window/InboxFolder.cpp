#include "InboxFolder.h"

#include "FileServices.h"
#include "StatusBox.h"

#include <utility>

namespace tandemlark {

namespace {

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

InboxFolder::InboxFolder(QString applicationFolder)
    : m_applicationFolder(std::move(applicationFolder))
{
}

QString InboxFolder::InboxPath(const QString &name) const
{
    QString path = m_applicationFolder;
    if (!path.endsWith(u'/'))
        path += u'/';
    path += QLatin1String("Inbox");
    if (!name.isEmpty())
        path += u'/' + name;
    return path;
}

void loadInbox(const InboxFolder &inbox, StatusBox &popStatus)
{
    runLoad(inbox, popStatus, FolderRetry::Allowed);
}

} // namespace tandemlark
