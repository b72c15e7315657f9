// The benchmark table: each figure next to a reference measured in the same
// run, their ratio and the target for it.
#ifndef VQ9_BENCH_BENCH_TABLE_H
#define VQ9_BENCH_BENCH_TABLE_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bench {

// Runs `op` `count` times and returns nanoseconds per call.
double NanosPerCall(const std::function<void()>& op, unsigned count);

// Median of the values (which it sorts).
double Median(std::vector<double> values);

// A figure against its reference over rounds: the medians of each side, and
// the median of the per-round ratios figure / reference with their first and
// third quartiles. The ratio of one round compares two measurements taken
// moments apart, so a change of the machine's load between rounds cancels
// out of it; the quartiles show what is left.
struct Pair {
    double figure;
    double reference;
    double ratio;
    double lowQuartile;
    double highQuartile;
};

// Half the interquartile range of the ratios, relative to their median:
// 0.05 is "± 5 %".
double Spread(const Pair& p);

// The widest spread a row may have for its target to be judged.
constexpr double kSteadySpread = 0.05;

// Pairs figures[i] with references[i].
Pair Summarise(const std::vector<double>& figures, const std::vector<double>& references);

// Measures `figure` and `reference` for `rounds` rounds. A round runs each
// of them `blocks` times, interleaved (figure, reference, reference, figure,
// ...), and takes the mean of each side's blocks: each round's ratio then
// compares blocks that saw the same load. (A median of the blocks would
// jump between the two speeds a request has, with the daemon on the same
// core or the other, where the mean moves smoothly with their mix.)
constexpr unsigned kBlocksPerRound = 12;
Pair MeasurePair(const std::function<double()>& figure, const std::function<double()>& reference,
                 unsigned rounds, unsigned blocks = kBlocksPerRound);

enum class Goal { AtMost, AtLeast, None };

struct Row {
    std::string figure;
    std::string now;        // the figure's median, with its unit
    std::string reference;  // what it is compared with, and its median
    double ratio;           // median of the per-round ratios figure / reference
    Goal goal;
    double target;
    double spread;  // Spread() of the ratios
};

// Context switches so far of the calling thread, and of all threads of
// process `pid` (from /proc), voluntary and forced together.
long ThreadContextSwitches();
long ProcessContextSwitches(pid_t pid);

// "41.2 µs", "9.30 ms", "38 ns": three significant digits.
std::string FormatNanos(double ns);

// The table in Markdown, one line per row: the ratio with its spread, and a
// final column saying whether the target is met, or that the spread is too
// wide to say.
std::string FormatTable(const std::vector<Row>& rows);

}  // namespace bench

#endif
