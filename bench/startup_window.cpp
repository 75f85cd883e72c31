// SPDX-License-Identifier: GPL-3.0-or-later
// The program's start-up, timed by scripts/bench beside bare_window: what main() does (the
// application described, the window made and shown centred), then an exit once the window is
// shown. It links what the program links and nothing else, so the libraries count as they do
// for the program. The inbox is a temporary folder of its own, not the user's.
#include "QuitWhenShown.h"

#include "window/Form1.h"
#include "window/StartUp.h"

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    tandemlark::describeApplication();
    QTemporaryDir inbox;
    if (!inbox.isValid())
        return 2;

    tandemlark::Form1Setup setup;
    setup.applicationFolder = inbox.path();
    tandemlark::Form1 window(setup);
    const QuitWhenShown quit;
    window.showCentred();
    return app.exec();
}
