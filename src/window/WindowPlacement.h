// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace tandemlark {

// Where a window whose frame (title bar included) is frame goes on the available area of a
// screen: centred where it fits; where it is too high or too wide, against the top or left
// edge, so that its title bar and close button stay on the screen.
QPoint placedOnScreen(const QRect &available, const QSize &frame);

} // namespace tandemlark
