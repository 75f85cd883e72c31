// SPDX-License-Identifier: GPL-3.0-or-later
#include "DrivePicker.h"

#include <QDir>
#include <QStorageInfo>

#include <algorithm>

namespace tandemlark {

DrivePicker::DrivePicker(QWidget *parent)
    : QComboBox(parent)
{
    QStringList mountPoints;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        if (volume.isValid() && !mountPoints.contains(volume.rootPath()))
            mountPoints.push_back(volume.rootPath());
    }
    if (!mountPoints.contains(QStringLiteral("/")))
        mountPoints.push_back(QStringLiteral("/"));
    std::sort(mountPoints.begin(), mountPoints.end(), [](const QString &a, const QString &b) {
        if ((a == u"/") != (b == u"/"))
            return a == u"/";
        return a < b;
    });
    for (const QString &mountPoint : mountPoints)
        addItem(mountPoint, mountPoint);
    showVolumeOf(QDir::currentPath());
    // Activated comes with every pick, also of the entry already shown.
    connect(this, &QComboBox::activated, this, &DrivePicker::onActivated);
}

void DrivePicker::onActivated(int index)
{
    const QString picked = itemData(index).toString();
    if (picked == m_shownDrive)
        return;
    m_shownDrive = picked;
    emit Change();
}

QString DrivePicker::driveFolder() const
{
    const QString working = QDir::currentPath();
    if (QStorageInfo(working).rootPath() == drive())
        return working;
    return drive();
}

void DrivePicker::showVolumeOf(const QString &folder)
{
    const int index = findData(QStorageInfo(folder).rootPath());
    setCurrentIndex(index >= 0 ? index : 0);
    m_shownDrive = drive();
}

} // namespace tandemlark
