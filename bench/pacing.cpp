/*
 * Times the pacer library against plain loops: the throughput of back-to-back scans, and the
 * standard deviation of how late timed scans or sleeps begin. RunPacer starts a pacer, drains its
 * scans until the requested count has arrived or the pacer has stopped, and returns its
 * statistics. The pacer-side functions turn those statistics into a rate or a spread.
 */
#include "pacing.h"

#include <time.h>

#include <cmath>
#include <vector>

#include "vq9drv.h"
#include "vq9pacer.h"

namespace bench {
namespace {

int64_t NowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs a pacer to its end and returns its figures.
vq9p_stats RunPacer(uint32_t handle, uint32_t entries, int64_t periodNs, unsigned scans) {
    vq9p_pacer* pacer =
        vq9p_start(VQ9_ReadADC, VQ9_GetErrors, handle, entries, periodNs, scans, scans);
    vq9p_stats stats{};
    if (!pacer) return stats;
    std::vector<uint16_t> words(size_t(scans) * entries);
    std::vector<int64_t> times(scans);
    unsigned got = 0;
    while (got < scans) {
        const uint32_t n = vq9p_read(pacer, scans - got, scans - got, words.data(), times.data(),
                                     nullptr, 1000000000);
        vq9p_get_stats(pacer, &stats);
        // An empty read while the pacer is no longer running ends the loop, so a pacer that stops
        // early cannot keep it waiting.
        if (n == 0 && !stats.running) break;
        got += n;
    }
    vq9p_get_stats(pacer, &stats);
    vq9p_free(pacer);
    return stats;
}

}  // namespace

double PacerScansPerSecond(uint32_t handle, uint32_t entries, unsigned scans) {
    const int64_t start = NowNs();
    const vq9p_stats stats = RunPacer(handle, entries, 0, scans);
    // The rate divides the pacer's own scan count by the whole elapsed time, pacer start and free
    // included.
    return stats.scans / ((NowNs() - start) / 1e9);
}

double LoopScansPerSecond(uint32_t handle, unsigned scans) {
    uint16_t results[16];
    const int64_t start = NowNs();
    for (unsigned i = 0; i < scans; ++i) VQ9_ReadADC(handle, results);
    return scans / ((NowNs() - start) / 1e9);
}

double PacerSpreadNs(uint32_t handle, uint32_t entries, int64_t periodNs, unsigned count) {
    const vq9p_stats s = RunPacer(handle, entries, periodNs, count);
    if (s.scans == 0) return 0;
    const double mean = s.late_sum_ns / s.scans;
    // Variance is the mean of squares minus the squared mean; fmax clamps a small negative
    // rounding result to 0 before the square root.
    return std::sqrt(std::fmax(0, s.late_sq_ns / s.scans - mean * mean));
}

double SleepLoopSpreadNs(int64_t periodNs, unsigned count) {
    const int64_t t0 = NowNs();
    double sum = 0, sq = 0;
    for (unsigned k = 0; k < count; ++k) {
        // Deadlines are absolute from t0, so lateness in one period does not shift the next; the
        // first deadline is t0 itself.
        const int64_t deadline = t0 + int64_t(k) * periodNs;
        timespec t{time_t(deadline / 1000000000), long(deadline % 1000000000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        const double late = double(NowNs() - deadline);
        sum += late;
        sq += late * late;
    }
    const double mean = sum / count;
    return std::sqrt(std::fmax(0, sq / count - mean * mean));
}

}  // namespace bench
