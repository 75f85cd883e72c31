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
    connect(this, &QComboBox::activated, this, &DrivePicker::Change);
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
}

} // namespace tandemlark
