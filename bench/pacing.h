// The pacing helper behind the Python package's acquire(): its scans per
// second against a plain loop of VQ9_ReadADC, and the spread of its sample
// times against a bare clock_nanosleep loop.
#ifndef VQ9_BENCH_PACING_H
#define VQ9_BENCH_PACING_H

#include <cstdint>

namespace bench {

// Scans per second of `scans` back-to-back scans of board `handle` (its poll
// list already loaded with `entries` entries), by the pacer and by a loop.
double PacerScansPerSecond(uint32_t handle, uint32_t entries, unsigned scans);
double LoopScansPerSecond(uint32_t handle, unsigned scans);

// Standard deviation, in nanoseconds, of how late `count` periods of
// `periodNs` began after their deadlines: the pacer's scans, and a loop that
// only sleeps until each deadline.
double PacerSpreadNs(uint32_t handle, uint32_t entries, int64_t periodNs, unsigned count);
double SleepLoopSpreadNs(int64_t periodNs, unsigned count);

}  // namespace bench

#endif
