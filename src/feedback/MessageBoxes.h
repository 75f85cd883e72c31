// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace tandemlark {

inline const QString applicationTitle = QStringLiteral("Tandemlark");

enum class BoxIcon { Critical, Exclamation, Information };

// Every message box of the program goes through this seam: modal, one OK button, an icon
// and a title. Tests put a recorder in its place.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual void show(BoxIcon icon, const QString &text, const QString &title = applicationTitle)
        = 0;
};

} // namespace tandemlark
