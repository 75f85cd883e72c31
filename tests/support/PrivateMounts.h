// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace tandemlark::test {

// Small mounts made by a test in its private mount namespace (run-test --mount): a refusal
// that holds for root too, since a read-only mount refuses every user alike. Everything
// mounted is detached again, the last first, when the object goes.
class PrivateMounts {
public:
    PrivateMounts() = default;
    PrivateMounts(const PrivateMounts &) = delete;
    PrivateMounts &operator=(const PrivateMounts &) = delete;
    ~PrivateMounts()
    {
        for (auto point = m_points.crbegin(); point != m_points.crend(); ++point)
            ::umount2(point->constData(), MNT_DETACH);
    }

    // A small empty tmpfs on the folder path.
    bool tmpfs(const QString &path)
    {
        return record(path,
            ::mount(
                "tandemlark-test", QFile::encodeName(path).constData(), "tmpfs", 0, "size=64k"));
    }

    // The file or folder mounted on itself, so that it keeps its own flags when the mount
    // around it changes.
    bool bindOnItself(const QString &path)
    {
        const QByteArray point = QFile::encodeName(path);
        return record(
            path, ::mount(point.constData(), point.constData(), nullptr, MS_BIND, nullptr));
    }

    // Makes the mount on path read-only; the mounts inside it keep their own flags.
    bool makeReadOnly(const QString &path)
    {
        const int result = ::mount(nullptr, QFile::encodeName(path).constData(), nullptr,
            MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        if (result != 0)
            m_error = QString::fromLocal8Bit(std::strerror(errno));
        return result == 0;
    }

    // Why the last step failed.
    QString error() const { return m_error; }

private:
    bool record(const QString &path, int result)
    {
        if (result != 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        m_points.push_back(QFile::encodeName(path));
        return true;
    }

    QList<QByteArray> m_points;
    QString m_error;
};

} // namespace tandemlark::test
