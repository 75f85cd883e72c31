// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>

namespace tandemlark::test {

inline QString outboxFileName(const char *name)
{
    return QString::fromUtf8(name);
}
inline QString outboxFileName(const QString &name)
{
    return name;
}

// Writes each file of the table, name and bytes, into folder, replacing one of that name:
// true when every file was written whole.
template <typename Name>
bool writeOutboxFiles(const QString &folder, const QList<QPair<Name, QByteArray>> &files)
{
    for (const auto &[name, bytes] : files) {
        QFile file(QDir(folder).filePath(outboxFileName(name)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(bytes) != bytes.size() || !file.flush())
            return false;
    }
    return true;
}

} // namespace tandemlark::test
