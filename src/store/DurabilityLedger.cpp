// SPDX-License-Identifier: GPL-3.0-or-later
#include "DurabilityLedger.h"

#include <QSet>

namespace tandemlark {

// Maps each path to one file state under a mutex: a sync batch prunes with keepOnly, then asks
// holds before each fsync and calls record after it.
DurabilityLedger::Version DurabilityLedger::Version::of(const struct stat &info)
{
    // Whole nanoseconds: 5 s and 7 ns give 5'000'000'007.
    return { info.st_dev, info.st_ino, qint64(info.st_size),
        qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
        qint64(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec };
}

bool DurabilityLedger::holds(const QString &path, const Version &version) const
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_durable.constFind(path);
    // A path without a record gives false, so its file is flushed.
    return found != m_durable.cend() && *found == version;
}

void DurabilityLedger::record(const QString &path, const Version &version)
{
    const std::lock_guard lock(m_mutex);
    // Replaces any older version recorded for the path.
    m_durable.insert(path, version);
}

void DurabilityLedger::keepOnly(const QList<QString> &paths)
{
    const QSet<QString> kept(paths.cbegin(), paths.cend()); // built outside the lock
    const std::lock_guard lock(m_mutex);
    m_durable.removeIf([&kept](const auto &entry) { return !kept.contains(entry.key()); });
}

} // namespace tandemlark
