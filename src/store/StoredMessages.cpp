// SPDX-License-Identifier: GPL-3.0-or-later
#include "StoredMessages.h"

#include "FolderEntries.h"
#include "files/PosixFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tandemlark {

namespace {

// Finds a stored message file by its size and content digest, reading files only when a lookup
// needs them. Listing records each file's identity and puts its index under its size; a lookup
// digests the files of the wanted size, moves their indices to the digest map, and checks a
// candidate against the disk before naming it. Both maps hold positions in m_files, which only
// grows until forget() empties all three together, so an index stays valid in between.
bool isDigits(QByteArrayView text)
{
    return !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Digested {
    QByteArray digest;
    FileIdentity identity;
};

// The digest of a regular file's bytes, read in pieces; nothing for anything else.
std::optional<Digested> digestFile(const QString &path)
{
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from blocking the
    // open before fstat can rule it out.
    PosixFile file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info { };
    if (!file.isOpen() || ::fstat(file.descriptor(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    QCryptographicHash hash(StoredMessages::digestAlgorithm);
    QByteArray piece(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(file.descriptor(), piece.data(), size_t(piece.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        hash.addData(QByteArrayView(piece.constData(), got));
    }
    // The identity dates from before the first read, so it never describes a state later than the
    // bytes digested.
    return Digested { hash.result(), FileIdentity::of(info) };
}

} // namespace

StoredMessages::StoredMessages(QString folder)
    : m_folder(std::move(folder))
{
}

void StoredMessages::forget()
{
    m_listed = false;
    m_largest = -1;
    m_files.clear();
    m_undigested.clear();
    m_byDigest.clear();
}

bool StoredMessages::isMessageName(QByteArrayView name)
{
    if (!name.endsWith(".eml"))
        return false;
    // "12-3.eml" gives the stem "12-3", split at 2 into "12" and "3". "-3.eml" fails on its empty
    // first part, and "1-2-3.eml" on the second dash left in "2-3".
    const QByteArrayView stem = name.chopped(4);
    const qsizetype dash = stem.indexOf('-');
    return dash < 0 ? isDigits(stem)
                    : isDigits(stem.first(dash)) && isDigits(stem.sliced(dash + 1));
}

QString StoredMessages::path(const QString &name) const
{
    return m_folder + u'/' + name;
}

void StoredMessages::list()
{
    // Set before the folder is opened, so a folder that fails to open counts as empty until
    // forget().
    m_listed = true;
    const OpenFolder folder = openFolder(m_folder);
    if (!folder)
        return; // storing will say why
    for (const QByteArray &name : namesIn(folder.get(), isMessageName)) {
        struct stat info { };
        if (::fstatat(::dirfd(folder.get()), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(info.st_mode))
            continue;
        // The index is the size before the push below, so this line must come first.
        m_undigested[qint64(info.st_size)].push_back(qsizetype(m_files.size()));
        m_largest = qMax(m_largest, qint64(info.st_size));
        m_files.push_back({ QFile::decodeName(name), FileIdentity::of(info) });
    }
}

void StoredMessages::digestFilesOfSize(qint64 size)
{
    // take() removes the whole entry, so a file that can't be read now is not tried again until
    // forget().
    for (const qsizetype index : m_undigested.take(size)) {
        File &file = m_files[size_t(index)];
        if (const std::optional<Digested> read = digestFile(path(file.name))) {
            file.identity = read->identity;
            m_byDigest[read->digest].push_back(index);
        }
    }
}

QString StoredMessages::find(qint64 size, const QByteArray &digest)
{
    if (!m_listed)
        list();
    digestFilesOfSize(size);
    // A copy, because the loop changes the lists in m_byDigest.
    const QList<qsizetype> candidates = m_byDigest.value(digest);
    for (const qsizetype index : candidates) {
        File &file = m_files[size_t(index)];
        struct stat info { };
        if (::lstat(QFile::encodeName(path(file.name)).constData(), &info) == 0
            && S_ISREG(info.st_mode) && FileIdentity::of(info) == file.identity)
            return file.name;
        // Changed or gone since it was read: what it holds now counts.
        m_byDigest[digest].removeOne(index);
        // A file that can't be read here stays out of both maps.
        if (const std::optional<Digested> again = digestFile(path(file.name))) {
            file.identity = again->identity;
            m_byDigest[again->digest].push_back(index);
            if (again->digest == digest)
                return file.name;
        }
    }
    return {};
}

qint64 StoredMessages::largestSize()
{
    if (!m_listed)
        list();
    return m_largest;
}

void StoredMessages::add(
    const QString &name, const FileIdentity &identity, qint64 size, const QByteArray &digest)
{
    if (!m_listed)
        return; // the listing will find it
    m_largest = qMax(m_largest, size);
    const qsizetype index = qsizetype(m_files.size());
    if (digest.isEmpty())
        m_undigested[size].push_back(index);
    else
        m_byDigest[digest].push_back(index);
    m_files.push_back({ name, identity });
}

} // namespace tandemlark
