// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ProcessMemory.h"

#include <QString>

namespace tandemlark::test {

// One row of the reliability table: a fault, what the user sees, and the figures the test
// measured. Rows go to the file named by TANDEMLARK_RELIABILITY_OUT, when it is set;
// scripts/reliability-report turns them into docs/reliability.md.
struct ReliabilityRow {
    QString fault;
    QString behaviour;
    int messagesLost = -1; // -1 where the case has no messages to lose
    int filesOverwritten = -1; // -1 where the case has no earlier files
    double peakMiB = 0; // growth of the process's peak memory during the fault
    qint64 msToError = -1; // from the click to the message box, -1 when none is shown
};

void recordReliability(const ReliabilityRow &row);

} // namespace tandemlark::test
