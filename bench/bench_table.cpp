/*
 * Measures benchmark pairs, summarises them and prints them as a Markdown table. MeasurePair calls
 * the two timing functions in interleaved blocks and averages each side per round. It hands the
 * per-round means to Summarise, which takes the median of each side and the quartiles of the
 * per-round ratios. Spread turns those quartiles into a relative width, and FormatTable compares
 * that width with kSteadySpread before judging a target. The context-switch counters and the
 * formatters stand apart from that path.
 */
#include "bench_table.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>

namespace bench {

double NanosPerCall(const std::function<void()>& op, unsigned count) {
    // steady_clock is monotonic, so a wall-clock adjustment cannot shorten or reverse the
    // interval; the loop's own overhead is part of the per-call figure.
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < count; ++i) op();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / count;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    // An even count averages the two middle values: {1, 3, 5, 7} gives mid = 2 and (3 + 5) / 2 =
    // 4.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

namespace {

// Linear interpolation between the closest ranks of sorted values.
double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    // With five sorted values and q = 0.25, pos is 1.0 and the result is sorted[1]; with four
    // values pos is 0.75, giving sorted[0] + 0.75 × (sorted[1] − sorted[0]).
    const double pos = q * double(sorted.size() - 1);
    const size_t below = size_t(pos);
    // At q = 1 there is no next rank to move toward, so the largest value is returned as it is.
    if (below + 1 >= sorted.size()) return sorted.back();
    return sorted[below] + (pos - double(below)) * (sorted[below + 1] - sorted[below]);
}

double Mean(const std::vector<double>& values) {
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

}  // namespace

double Spread(const Pair& p) {
    // Quartiles 0.9 and 1.1 around a median ratio of 1.0 give (1.1 − 0.9) / 2 / 1.0 = 0.1, printed
    // as "± 10.0 %"; a ratio of zero or less yields 0 rather than dividing by it.
    return p.ratio > 0 ? (p.highQuartile - p.lowQuartile) / 2 / p.ratio : 0;
}

Pair Summarise(const std::vector<double>& figures, const std::vector<double>& references) {
    std::vector<double> ratios;
    // Only indices present in both vectors are paired; a reference of zero or less drops that
    // round from the ratios, while the medians of the two sides still use every value.
    for (size_t i = 0; i < figures.size() && i < references.size(); ++i) {
        if (references[i] > 0) ratios.push_back(figures[i] / references[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    // The side medians are taken over raw values and the ratio over per-round ratios, so ratio
    // need not equal figure / reference.
    return {Median(figures), Median(references), Quantile(ratios, 0.5), Quantile(ratios, 0.25),
            Quantile(ratios, 0.75)};
}

Pair MeasurePair(const std::function<double()>& figure, const std::function<double()>& reference,
                 unsigned rounds, unsigned blocks) {
    std::vector<double> f, r;
    for (unsigned i = 0; i < rounds; ++i) {
        std::vector<double> fBlocks, rBlocks;
        for (unsigned b = 0; b < blocks; ++b) {
            // Which goes first alternates, so that neither always follows the
            // other's effects (a daemon thread still running, a cold cache).
            if ((b + i) % 2) {
                fBlocks.push_back(figure());
                rBlocks.push_back(reference());
            } else {
                rBlocks.push_back(reference());
                fBlocks.push_back(figure());
            }
        }
        // Each round adds one mean per side, so Summarise gets exactly `rounds` pairs.
        f.push_back(Mean(fBlocks));
        r.push_back(Mean(rBlocks));
    }
    return Summarise(f, r);
}

long ThreadContextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    // RUSAGE_THREAD limits the count to the calling thread; voluntary and involuntary switches are
    // added together.
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

long ProcessContextSwitches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ignored;
    // The error_code overload turns a missing process directory into an empty loop and a total of
    // 0 instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            // rfind at position 0 is a prefix test; stol parses the number after the colon and
            // skips its leading whitespace.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

std::string FormatNanos(double ns) {
    const char* unit = "ns";
    double v = ns;
    // 41200 ns takes the second branch and becomes 41.2 µs; the format chosen below then keeps
    // three significant digits for values from 1 to 999.
    if (v >= 1e6) {
        v /= 1e6;
        unit = "ms";
    } else if (v >= 1e3) {
        v /= 1e3;
        unit = "µs";
    }
    char text[32];
    std::snprintf(text, sizeof text,
                  v >= 100  ? "%.0f %s"
                  : v >= 10 ? "%.1f %s"
                            : "%.2f %s",
                  v, unit);
    return text;
}

namespace {

std::string FormatRatio(double r) {
    char text[32];
    // Ratios below 0.1 get three decimals so small values keep their digits: 0.045 prints as
    // "0.045", not "0.05".
    std::snprintf(text, sizeof text,
                  r >= 100   ? "%.0f"
                  : r >= 10  ? "%.1f"
                  : r >= 0.1 ? "%.2f"
                             : "%.3f",
                  r);
    return text;
}

}  // namespace

std::string FormatTable(const std::vector<Row>& rows) {
    std::string out =
        "| Figure | Now | Reference | Ratio | Target | Met |\n"
        "|---|---|---|---|---|---|\n";
    for (const Row& row : rows) {
        std::string target = "—", met = "—";
        if (row.goal != Goal::None) {
            target = (row.goal == Goal::AtMost ? "≤ " : "≥ ") + FormatRatio(row.target);
            const bool ok =
                row.goal == Goal::AtMost ? row.ratio <= row.target : row.ratio >= row.target;
            // A row whose spread exceeds kSteadySpread is not judged, whatever its ratio.
            met = row.spread > kSteadySpread ? "spread too wide" : ok ? "yes" : "no";
        }
        char spread[32];
        // The spread is a fraction printed as a percentage: 0.023 becomes " ± 2.3 %".
        std::snprintf(spread, sizeof spread, " ± %.1f %%", row.spread * 100);
        out += "| " + row.figure + " | " + row.now + " | " + row.reference + " | " +
               FormatRatio(row.ratio) + spread + " | " + target + " | " + met + " |\n";
    }
    return out;
}

}  // namespace bench
