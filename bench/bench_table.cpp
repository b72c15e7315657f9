#include "bench_table.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

double NanosPerCall(const std::function<void()>& op, unsigned count) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < count; ++i) op();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / count;
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Pair MeasurePair(const std::function<double()>& figure, const std::function<double()>& reference,
                 unsigned rounds) {
    std::vector<double> f, r;
    for (unsigned i = 0; i < rounds; ++i) {
        // Which goes first alternates too, so that neither always follows
        // the other's effects (a daemon thread still running, a cold cache).
        if (i % 2) {
            f.push_back(figure());
            r.push_back(reference());
        } else {
            r.push_back(reference());
            f.push_back(figure());
        }
    }
    return {Median(f), Median(r)};
}

long ThreadContextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

long ProcessContextSwitches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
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
            met = ok ? "yes" : "no";
        }
        out += "| " + row.figure + " | " + row.now + " | " + row.reference + " | " +
               FormatRatio(row.ratio) + " | " + target + " | " + met + " |\n";
    }
    return out;
}

}  // namespace bench
