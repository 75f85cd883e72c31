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
//
// That time says as much about the machine's load as about the program, so tests judge by
// the thread's own CPU time between two firings instead (its thread CPU clock, which stands
// still while other processes run): the most work the program did without letting the loop
// turn. The wall-clock figure is for reports and the benchmark.
class EventLoopProbe : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultInterval { 5 };
    // The most CPU time the window's thread may spend between two turns of its loop while a
    // transfer runs, whatever the machine's load. A pause of 50 ms is the aim on an idle
    // machine (scripts/bench measures it); this is the work that must not take longer, with
    // room for the sanitizer's slower code. A message read, decrypted or written in one go
    // would take seconds.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr double busyBoundMs = 200;
#else
    static constexpr double busyBoundMs = 50;
#endif

    explicit EventLoopProbe(
        std::chrono::milliseconds interval = defaultInterval, QObject *parent = nullptr);

    // Starts measuring afresh.
    void start();
    // Stops, counting the time since the last firing as a gap.
    void stop();
    bool isRunning() const
    {
        return m_timer.isActive();
    }

    // The longest time between two turns of the loop so far, in milliseconds.
    double longestGapMs() const;
    // The most CPU time this thread spent between two turns of the loop so far, in
    // milliseconds.
    double longestBusyMs() const;
    int firings() const
    {
        return m_firings;
    }

    // This thread's CPU time, in nanoseconds.
    static qint64 threadCpuNs();

private:
    void fired();
    qint64 openGapNs() const;
    qint64 openBusyNs() const;

    QTimer m_timer;
    QElapsedTimer m_sinceLast;
    qint64 m_longestNs = 0;
    qint64 m_cpuAtLastNs = 0;
    qint64 m_longestBusyNs = 0;
    int m_firings = 0;
};

} // namespace tandemlark::test
