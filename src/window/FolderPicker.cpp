// SPDX-License-Identifier: GPL-3.0-or-later
#include "FolderPicker.h"

#include "files/FolderListing.h"

#include <QAccessible>
#include <QDir>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

namespace tandemlark {

namespace {

constexpr int pathRole = Qt::UserRole;
constexpr int depthRole = Qt::UserRole + 1;

// The icons of a small list, so that the rows stay as high as the text.
constexpr int iconPixels = 16;

// Each level is indented by the width of two spaces. The indentation is drawn, not part of the
// entry's text, so that typing a folder's name finds it and a screen reader hears the name.
class IndentingDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
        const QModelIndex &index) const override
    {
        QStyleOptionViewItem indented(option);
        indented.rect.setLeft(option.rect.left() + indentation(option, index));
        QStyledItemDelegate::paint(painter, indented, index);
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index) + QSize(indentation(option, index), 0);
    }

private:
    static int indentation(const QStyleOptionViewItem &option, const QModelIndex &index)
    {
        return index.data(depthRole).toInt() * option.fontMetrics.horizontalAdvance(u' ') * 2;
    }
};

} // namespace

FolderPicker::FolderPicker(QWidget *parent)
    : QListWidget(parent)
{
    // The selection stays on the open folder; clicks and arrow keys move only the current entry.
    setSelectionMode(QAbstractItemView::NoSelection);
    setUniformItemSizes(true);
    setIconSize(QSize(iconPixels, iconPixels));
    setItemDelegate(new IndentingDelegate(this)); // owned by the list
    lookUpIcons();
    connect(this, &QListWidget::itemActivated, this,
        [this](QListWidgetItem *item) { openRow(row(item)); });
}

void FolderPicker::lookUpIcons()
{
    m_iconStyle = style();
    m_openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon, nullptr, this);
    // The closed folder alone: the generic folder icon holds the open one too, and decodes
    // twice as many pictures.
    m_closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon, nullptr, this);
}

FileStatus FolderPicker::setPath(const QString &folder)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    const FolderListing listing = FolderListing::read(
        absolute, FolderListing::Kind::Folders, [](const QString &) { return true; });
    if (listing.error)
        return listing.error;
    showFolder(absolute, listing.names);
    return std::nullopt;
}

void FolderPicker::showFolder(const QString &folder, const QStringList &subfolders)
{
    fill(folder, subfolders);
    emit Change();
}

void FolderPicker::openRow(int row)
{
    const QListWidgetItem *entry = item(row);
    if (!entry)
        return;
    if (const FileStatus error = setPath(entry->data(pathRole).toString()))
        emit failed(*error);
}

void FolderPicker::fill(const QString &folder, const QStringList &subfolders)
{
    m_path = folder;
    clear();
    QString ancestor = QStringLiteral("/");
    const QStringList parts = folder.split(u'/', Qt::SkipEmptyParts);
    addEntry(ancestor, ancestor, 0, parts.isEmpty());
    for (int depth = 0; depth < parts.size(); ++depth) {
        ancestor = joinPath(ancestor, parts[depth]);
        addEntry(parts[depth], ancestor, depth + 1, depth + 1 == parts.size());
    }
    const int openRow = count() - 1;
    m_openRow = openRow;
    for (const QString &name : subfolders)
        addEntry(name, joinPath(folder, name), int(parts.size()) + 1, false);
    setCurrentRow(openRow);
    selectionModel()->select(model()->index(openRow, 0), QItemSelectionModel::ClearAndSelect);
}

// The indentation shows the depth; a screen reader hears the name and the depth.
void FolderPicker::addEntry(const QString &name, const QString &path, int depth, bool open)
{
    auto *entry = new QListWidgetItem(open ? m_openIcon : m_closedIcon, name,
        this); // owned by the list
    entry->setData(pathRole, path);
    entry->setData(depthRole, depth);
    entry->setData(Qt::AccessibleTextRole, name);
    QString description = QStringLiteral("level %1").arg(depth + 1);
    if (open) {
        description += QStringLiteral(", open folder: the outbox");
        QFont bold = font();
        bold.setBold(true);
        entry->setFont(bold);
    }
    entry->setData(Qt::AccessibleDescriptionRole, description);
}

// Backspace opens the folder above the open one, as in a file manager.
void FolderPicker::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Backspace && event->modifiers() == Qt::NoModifier) {
        if (m_openRow > 0)
            openRow(m_openRow - 1);
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

// Coming into the list, a screen reader is told the entry that has the focus frame, at first
// the open folder, as it is told each entry the arrow keys move to. Qt tells the list's own
// focus once this handler has returned, so the entry's follows on the next turn of the loop.
void FolderPicker::focusInEvent(QFocusEvent *event)
{
    QListWidget::focusInEvent(event);
    if (QAccessible::isActive())
        QMetaObject::invokeMethod(this, &FolderPicker::tellFocusedEntry, Qt::QueuedConnection);
}

void FolderPicker::tellFocusedEntry()
{
    if (!hasFocus() || !currentIndex().isValid())
        return;
    QAccessibleEvent focus(this, QAccessible::Focus);
    focus.setChild(currentRow());
    QAccessible::updateAccessibility(&focus);
}

// The style draws no sign of focus on a list's frame: the frame takes the highlight colour
// while the list has the focus, as a text box's does.
bool FolderPicker::event(QEvent *event)
{
    const bool handled = QListWidget::event(event);
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        update(); // the frame, outside the viewport
    if (event->type() == QEvent::Paint && hasFocus() && frameWidth() > 0) {
        QPainter painter(this);
        QPen pen(palette().color(QPalette::Highlight));
        pen.setWidth(frameWidth());
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        const qreal inset = frameWidth() / 2.0;
        painter.drawRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
    }
    return handled;
}

void FolderPicker::changeEvent(QEvent *event)
{
    QListWidget::changeEvent(event);
    // A change of style reaches the list also when only a widget above it changed; the icons
    // are looked up again only when the list's own style is another.
    if (event->type() == QEvent::StyleChange && style() != m_iconStyle) {
        lookUpIcons();
        if (!m_path.isEmpty() && count() > 0) {
            for (int row = 0; row < count(); ++row)
                item(row)->setIcon(item(row)->font().bold() ? m_openIcon : m_closedIcon);
        }
    }
}

} // namespace tandemlark
