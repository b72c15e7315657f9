// Compares recorded access sequences and prints both sides in hex on failure.
#ifndef VQ9_TESTS_TRACE_MATCHERS_H
#define VQ9_TESTS_TRACE_MATCHERS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "trace.h"

// Prints each event as its kind's short name and its two fields in hex, one indented line per
// event.
inline std::string FormatTrace(const std::vector<vq9sim::TraceEvent>& events) {
    // Indexed by the kind's integer value, so the order here must follow the order of the kind
    // enumeration.
    static const char* const kNames[] = {"RM", "WM", "CR", "CW", "I2C", "SER"};
    std::string out;
    char line[64];
    for (const auto& e : events) {
        std::snprintf(line, sizeof line, "  %s 0x%X 0x%X\n", kNames[static_cast<int>(e.kind)], e.a,
                      e.b);
        out += line;
    }
    return out;
}

inline ::testing::AssertionResult TraceEquals(const std::vector<vq9sim::TraceEvent>& actual,
                                              const std::vector<vq9sim::TraceEvent>& expected) {
    // Compares the whole vectors, so any difference in length, or in any field of any event,
    // fails.
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected:\n"
                                         << FormatTrace(expected) << "actual:\n"
                                         << FormatTrace(actual);
}

// Through EXPECT_TRUE, a mismatch prints both listings and the test goes on.
#define EXPECT_TRACE(actual, expected) EXPECT_TRUE(TraceEquals((actual), (expected)))

#endif
