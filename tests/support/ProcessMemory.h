// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace tandemlark::test {

// This process's memory from /proc/self/status, in MiB: resident now (VmRSS) and at its
// peak (VmHWM) since the start or the last reset.
double currentMemoryMiB();
double peakMemoryMiB();
// Starts the peak again from the current size (Linux: clear_refs 5).
void resetPeakMemory();

} // namespace tandemlark::test
