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

// Measures `figure` and `reference` in alternation, `rounds` times each, so
// that a change of the machine's load hits both alike; medians of the rounds.
// Short rounds and many of them follow the load best.
struct Pair {
    double figure;
    double reference;
};
Pair MeasurePair(const std::function<double()>& figure, const std::function<double()>& reference,
                 unsigned rounds);

enum class Goal { AtMost, AtLeast, None };

struct Row {
    std::string figure;
    std::string now;        // the figure's median, with its unit
    std::string reference;  // what it is compared with, and its median
    double ratio;           // figure / reference
    Goal goal;
    double target;
};

// Context switches so far of the calling thread, and of all threads of
// process `pid` (from /proc), voluntary and forced together.
long ThreadContextSwitches();
long ProcessContextSwitches(pid_t pid);

// "41.2 µs", "9.30 ms", "38 ns": three significant digits.
std::string FormatNanos(double ns);

// The table in Markdown, one line per row, with a final column saying
// whether the target is met.
std::string FormatTable(const std::vector<Row>& rows);

}  // namespace bench

#endif
