// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProxyStyle>

namespace tandemlark {

// The style of the window's text boxes (one-line and status boxes alike): the system's own,
// but for the frame and the password mask. Some styles draw a text box's frame in a shade of the
// window's colour, which a dark theme makes all but invisible; here every frame is a line
// halfway between the box's text and background colours, so that it stands out in light and
// dark themes alike, and the highlight colour while the box has the focus. The colours are
// taken from the box's palette as it is drawn, so a change of palette or theme shows at once.
// A password box shows one "*" per character, whatever the system's mask character is.
//
// Drawn by the style rather than through a style sheet, which would parse, polish and draw every
// widget below it through a style of its own, at start-up and at every change.
class TextBoxStyle : public QProxyStyle {
public:
    // Based on a fresh instance of the application's style; the application keeps its own.
    TextBoxStyle();

    // The colour of an unfocused frame for the given text and background colours.
    static QColor frameLine(const QColor &text, const QColor &base);

    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
        const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr,
        const QWidget *widget = nullptr, QStyleHintReturn *returnData = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
        const QWidget *widget = nullptr) const override;
};

} // namespace tandemlark
