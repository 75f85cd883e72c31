// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "feedback/MessageBoxes.h"

#include <QString>

class QWidget;

namespace tandemlark {

// The real boxes, parented to the main window.
class QtMessageBoxes final : public MessageBoxes {
public:
    explicit QtMessageBoxes(QWidget *parent)
        : m_parent(parent)
    {
    }
    void show(BoxIcon icon, const QString &text, const QString &title) override;

    // The box's kind as a screen reader is told it: "Error", "Warning" or "Information".
    static QString kindName(BoxIcon icon);

private:
    QWidget *m_parent;
};

} // namespace tandemlark
