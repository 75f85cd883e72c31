// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "files/FileServices.h"

#include <QIcon>
#include <QListWidget>
#include <QPointer>

namespace tandemlark {

// The folder picker: its current folder's path from "/" down, then the subfolders of the
// current folder. Opening an entry (double-click or Enter) makes it current; Backspace opens
// the folder above it. Typing a name moves to the entry it begins. Change is
// raised whenever the current folder changes, by the user or by code.
//
// The open folder, which is the outbox, keeps the selection, a bold name and the only open
// folder icon: a click merely moves the focus frame to another entry, so an entry that is only
// highlighted cannot be taken for the outbox.
class FolderPicker : public QListWidget {
    Q_OBJECT
public:
    explicit FolderPicker(QWidget *parent = nullptr);

    const QString &path() const { return m_path; }

    // On failure nothing changes and no Change is raised.
    FileStatus setPath(const QString &folder);
    // Shows folder with its subfolders, read already by the caller (an absolute, clean path);
    // raises Change.
    void showFolder(const QString &folder, const QStringList &subfolders);

    // Opens the entry at row, as a double-click on it does.
    void openRow(int row);

signals:
    void Change();
    // Opening an entry failed; the description is the platform's.
    void failed(const tandemlark::FileError &error);

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    void fill(const QString &folder, const QStringList &subfolders);
    void addEntry(const QString &name, const QString &path, int depth, bool open);
    void lookUpIcons();
    void tellFocusedEntry();

    QString m_path;
    int m_openRow = -1; // the open folder's entry; the ones above it are its ancestors
    // Looked up once: a theme lookup costs more than filling the whole list.
    QIcon m_openIcon;
    QIcon m_closedIcon;
    QPointer<const QStyle> m_iconStyle; // the style they were looked up in
};

} // namespace tandemlark
