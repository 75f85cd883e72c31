// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QComboBox>

namespace tandemlark {

// The drive picker on a system without drive letters: the mounted volumes, the root "/"
// first. Change is raised when the user picks another volume; picking the volume that is
// already shown changes nothing, so it raises nothing.
class DrivePicker : public QComboBox {
    Q_OBJECT
public:
    explicit DrivePicker(QWidget *parent = nullptr);

    // The mount point of the chosen volume.
    QString drive() const { return currentData().toString(); }

    // The folder the chosen volume opens at: the process's working folder when it lies on
    // that volume, otherwise the volume's mount point.
    QString driveFolder() const;

    // Chooses the volume that holds folder, without raising Change.
    void showVolumeOf(const QString &folder);

    // The mount points of a mount table (as /proc/self/mountinfo gives it) that a user may keep
    // files on, each once, in the table's order: the system's own trees (/dev, /proc, /sys,
    // /var/run, /var/lock) are left out. Whether a volume holds anything is not asked here.
    static QStringList userMountPoints(const QByteArray &mountTable);

signals:
    void Change();

private:
    void onActivated(int index);
    // The listed volume that holds path: the longest mount point it lies under.
    QString volumeOf(const QString &path) const;

    QString m_shownDrive; // what the list showed before the pick, to tell a real change
};

} // namespace tandemlark
