// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "feedback/MessageBoxes.h"

#include <QObject>
#include <QTimer>

#include <functional>

namespace tandemlark {

// The wait-with-arrow cursor over the program while a session runs, from the click that
// starts it until it has ended: a long download or send shows that work goes on, and the
// window can still be used meanwhile. The boxes go through here: while one is open the cursor
// is the usual pointer, since a box is for reading and clicking.
class BusyCursor final : public QObject, public MessageBoxes {
public:
    BusyCursor(std::function<bool()> sessionRuns, MessageBoxes &boxes, QObject *parent = nullptr);
    ~BusyCursor() override;
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;

    void show(BoxIcon icon, const QString &text, const QString &title) override;

    // Shows or hides the cursor for what the sessions are doing now.
    void check();
    // The same once the running event is handled: a session that shows a text goes on to
    // act on it, and may end only then.
    void checkSoon();

private:
    void showBusy(bool busy);

    std::function<bool()> m_sessionRuns;
    MessageBoxes &m_boxes;
    int m_boxesOpen = 0;
    bool m_busyShown = false;
    QTimer m_soon;
};

} // namespace tandemlark
