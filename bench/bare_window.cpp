// SPDX-License-Identifier: GPL-3.0-or-later
// A bare Qt window with a label, the yardstick of the program's start-up: Qt Widgets alone, a
// window of the program's size with one line of text (text costs the font system's start-up,
// which any window with a label pays), shown, and an exit once it is shown.
#include "QuitWhenShown.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setFixedSize(257, 409);
    new QLabel(QStringLiteral("Tandemlark"), &window); // owned by the window
    const QuitWhenShown quit;
    window.show();
    return app.exec();
}
