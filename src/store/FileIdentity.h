// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What tells a message file apart from its earlier self, as the index of stored messages
// records it and the incoming file reports it once written. It is not what the sync compares
// to pass over a file already flushed (DurabilityLedger::Version counts the change time too).

#include <QtGlobal>

#include <sys/stat.h>
#include <sys/types.h>

namespace tandemlark {

// A file whose identity is unchanged still holds the bytes it held when it was read.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;

    bool operator==(const FileIdentity &) const = default;

    static FileIdentity of(const struct stat &info)
    {
        return { info.st_dev, info.st_ino, qint64(info.st_size),
            qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec };
    }
};

} // namespace tandemlark
