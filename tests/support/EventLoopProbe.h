// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

namespace tandemlark::test {

// Measures how long the event loop of this thread goes without turning: a precise timer
// fires every interval, and the longest time between two firings (or since the last one,
// while running) is the longest pause that a user of the window would have seen. Nested
// loops, such as a message box's, turn it too.
class EventLoopProbe : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultInterval { 5 };

    explicit EventLoopProbe(
        std::chrono::milliseconds interval = defaultInterval, QObject *parent = nullptr);

    // Starts measuring afresh.
    void start();
    // Stops, counting the time since the last firing as a gap.
    void stop();
    bool isRunning() const { return m_timer.isActive(); }

    // The longest time between two turns of the loop so far, in milliseconds.
    double longestGapMs() const;
    int firings() const { return m_firings; }

private:
    void fired();
    qint64 openGapNs() const;

    QTimer m_timer;
    QElapsedTimer m_sinceLast;
    qint64 m_longestNs = 0;
    int m_firings = 0;
};

} // namespace tandemlark::test
