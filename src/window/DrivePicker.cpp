// SPDX-License-Identifier: GPL-3.0-or-later
#include "DrivePicker.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

#include <sys/statvfs.h>

namespace tandemlark {

namespace {

// Qt's own interface for a drop-down list names it by its shown value on Linux, so a screen
// reader would say "/" where it should say "Drive". This one names the list by its accessible
// name (or its label) and gives the shown volume as its value, and as its text, which is where a
// screen reader (Orca) reads a drop-down list's value; the popup list stays its child, so the
// entries and the chosen one can still be read, and pressing opens the list.
class DrivePickerAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit DrivePickerAccessible(DrivePicker *picker)
        : QAccessibleWidget(picker, QAccessible::ComboBox)
    {
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // The shown volume as a read-only text without a caret or selection.
    QString text(int startOffset, int endOffset) const override
    {
        const QString shown = picker()->currentText();
        startOffset = qBound(0, startOffset, int(shown.size()));
        endOffset = endOffset < 0 ? int(shown.size()) : qBound(0, endOffset, int(shown.size()));
        return startOffset < endOffset ? shown.mid(startOffset, endOffset - startOffset)
                                       : QString();
    }
    int characterCount() const override { return int(picker()->currentText().size()); }
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override { }
    int selectionCount() const override { return 0; }
    void selection(int, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
    }
    void addSelection(int, int) override { }
    void removeSelection(int) override { }
    void setSelection(int, int, int) override { }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        const bool inside = offset >= 0 && offset <= characterCount();
        *startOffset = inside ? 0 : -1;
        *endOffset = inside ? characterCount() : -1;
        return {};
    }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override { }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return picker()->currentText();
        return QAccessibleWidget::text(kind);
    }

    QAccessible::State state() const override
    {
        QAccessible::State shown = QAccessibleWidget::state();
        shown.expandable = true;
        shown.expanded = picker()->view()->isVisible();
        return shown;
    }

    int childCount() const override { return 1; }

    QAccessibleInterface *child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(picker()->view()) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child->object() == picker()->view() ? 0 : -1;
    }

    QStringList actionNames() const override
    {
        return QStringList { QAccessibleActionInterface::showMenuAction(),
            QAccessibleActionInterface::pressAction() }
        + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &action) override
    {
        if (action != QAccessibleActionInterface::showMenuAction()
            && action != QAccessibleActionInterface::pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        if (picker()->view()->isVisible())
            picker()->hidePopup();
        else
            picker()->showPopup();
    }

private:
    DrivePicker *picker() const { return static_cast<DrivePicker *>(widget()); }
};

QAccessibleInterface *drivePickerAccessible(const QString &className, QObject *object)
{
    if (className != QLatin1String(DrivePicker::staticMetaObject.className()))
        return nullptr;
    auto *picker = qobject_cast<DrivePicker *>(object);
    // Qt's accessibility cache owns the interface and deletes it with the widget.
    return picker ? new DrivePickerAccessible(picker) : nullptr;
}

// Where the system keeps its own file systems, which a user never picks as an outbox: /dev,
// /proc and /sys, and /var/run and /var/lock, which are most often /run's again.
const char *const specialTrees[] = { "/dev", "/proc", "/sys", "/var/run", "/var/lock" };

bool isInTree(const QString &path, const char *tree)
{
    const QLatin1String top(tree);
    return path.startsWith(top) && (path.size() == top.size() || path.at(top.size()) == u'/');
}

// The mount table writes a space, tab, newline and backslash in a path as "\040" and so on.
QByteArray unescapedField(const QByteArray &field)
{
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    QByteArray unescaped;
    unescaped.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1])
            && isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            unescaped += char(
                ((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            unescaped += field[i];
        }
    }
    return unescaped;
}

// A volume is listed when it holds anything: a file system that reports no blocks is one of
// the system's own (the root is listed whatever it reports).
bool holdsFiles(const QString &mountPoint)
{
    struct statvfs space { };
    if (::statvfs(QFile::encodeName(mountPoint).constData(), &space) != 0)
        return false;
    return space.f_blocks > 0 || mountPoint == u"/";
}

// The mounted volumes a user may keep an outbox on. The mount table is read once: Qt's list of
// volumes reads it again for each volume it finds.
QStringList listedVolumes()
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) {
        QStringList mountPoints;
        for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
            if (volume.isValid() && !mountPoints.contains(volume.rootPath()))
                mountPoints.push_back(volume.rootPath());
        }
        return mountPoints;
    }
    QStringList mountPoints = DrivePicker::userMountPoints(table.readAll());
    mountPoints.removeIf([](const QString &mountPoint) { return !holdsFiles(mountPoint); });
    return mountPoints;
}

void installAccessibleInterface()
{
    static const bool installed = [] {
        QAccessible::installFactory(drivePickerAccessible);
        return true;
    }();
    (void)installed;
}

} // namespace

DrivePicker::DrivePicker(QWidget *parent)
    : QComboBox(parent)
{
    installAccessibleInterface();
    QStringList mountPoints = listedVolumes();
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

QStringList DrivePicker::userMountPoints(const QByteArray &mountTable)
{
    QStringList mountPoints;
    for (const QByteArray &line : mountTable.split('\n')) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS"
        const QByteArrayList fields = line.split(' ');
        const qsizetype separator = fields.indexOf("-", 6);
        if (fields.size() < 5 || separator < 0 || separator + 1 >= fields.size())
            continue;
        const QString mountPoint = QFile::decodeName(unescapedField(fields[4]));
        const bool special = std::any_of(std::begin(specialTrees), std::end(specialTrees),
            [&mountPoint](const char *tree) { return isInTree(mountPoint, tree); });
        // "rootfs" is what is left of the initial root file system on some systems.
        if (special || fields[separator + 1] == "rootfs" || mountPoints.contains(mountPoint))
            continue;
        mountPoints.push_back(mountPoint);
    }
    return mountPoints;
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
    if (volumeOf(working) == drive())
        return working;
    return drive();
}

// The mount table is read once, for the list: a QStorageInfo of a path would read it again.
QString DrivePicker::volumeOf(const QString &path) const
{
    QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        resolved = QDir(path).absolutePath();
    QString volume = QStringLiteral("/");
    for (int index = 0; index < count(); ++index) {
        const QString mountPoint = itemData(index).toString();
        const bool holds = resolved == mountPoint
            || resolved.startsWith(mountPoint.endsWith(u'/') ? mountPoint : mountPoint + u'/');
        if (holds && mountPoint.size() > volume.size())
            volume = mountPoint;
    }
    return volume;
}

void DrivePicker::showVolumeOf(const QString &folder)
{
    const int index = findData(volumeOf(folder));
    setCurrentIndex(index >= 0 ? index : 0);
    m_shownDrive = drive();
}

} // namespace tandemlark
