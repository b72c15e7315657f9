// `make bench`: the costs of the library's paths, each next to the floor it
// is compared with, measured in the same run and printed as one table (see
// README.md here for the last one and what changed for it).
//
// Boards are served by vq9sim as a process of its own. Boards 0 and 1 are
// the library's; board 2 is driven by a board core of this program over raw
// requests (RawBoard), the reference for the exports.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_table.h"
#include "bridge_regs.h"
#include "controller_regs.h"
#include "daemon_process.h"
#include "device_directory.h"
#include "inprocess_module_abi.h"
#include "interrupt_latency.h"
#include "pacing.h"
#include "ping_pong.h"
#include "raw_requests.h"
#include "vq9drv.h"

namespace {

using bench::Goal;
using bench::Row;

// Rounds per row, each of bench::kBlocksPerRound short blocks a side (fewer
// for the figures whose blocks take long). The thread figures and the full
// fetch take longer per round and have fewer.
constexpr unsigned kRounds = 31;
constexpr unsigned kThreadRounds = 15;
constexpr unsigned kFullFetchRounds = 15;
constexpr unsigned kFullFetchBlocks = 3;
const uint8_t kSixteenChannels[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x8F};

std::string Text(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// An export next to the replay of the requests its board-core operation sends.
template <typename Export, typename CoreOp>
Row ExportRow(const std::string& name, bench::RawBoard& raw, Export exportCall, CoreOp coreOp,
              unsigned count) {
    const std::vector<bench::RawRequest> requests = raw.Record(coreOp);
    const bench::Pair p = bench::MeasurePair(
        [&] { return bench::NanosPerCall(exportCall, count); },
        [&] { return bench::NanosPerCall([&] { raw.Replay(requests); }, count); }, kRounds);
    return Row{
        name,
        bench::FormatNanos(p.figure),
        std::to_string(requests.size()) + " raw requests: " + bench::FormatNanos(p.reference),
        p.ratio,
        Goal::AtMost,
        1.05,
        bench::Spread(p)};
}

// VQ9_ChargeEnableGet on `threads` threads at once, thread i on board i:
// calls per second of wall-clock time, and the sum over the threads of the
// calls per second of each thread's own CPU time. The second does not
// depend on how much of the machine the threads get; cache lines that the
// threads share would show in it all the same, as CPU time per call.
struct Throughput {
    double wall;
    double cpu;
};

double ThreadCpuNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

Throughput RequestFreeCalls(unsigned threads) {
    constexpr unsigned kCalls = 1000000;
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    std::vector<double> wall(threads), cpu(threads);
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ++ready;
            while (!go) std::this_thread::yield();
            const double cpuStart = ThreadCpuNanos();
            wall[t] = bench::NanosPerCall([t] { VQ9_ChargeEnableGet(t); }, kCalls) * kCalls;
            cpu[t] = ThreadCpuNanos() - cpuStart;
        });
    }
    while (ready != threads) std::this_thread::yield();
    go = true;
    for (std::thread& w : workers) w.join();
    Throughput result{0, 0};
    double slowest = 0;
    for (unsigned t = 0; t < threads; ++t) {
        slowest = std::max(slowest, wall[t]);
        result.cpu += kCalls / (cpu[t] / 1e9);
    }
    result.wall = threads * kCalls / (slowest / 1e9);
    return result;
}

// Interrupt source 41, counter channel 3's index flag, raised `entries`
// times by a software index: each time the driver captures an entry.
void RaiseCounter3Index(unsigned entries) {
    for (unsigned i = 0; i < entries; ++i) VQ9_CounterSoftIndex(0, 3);
}

// Board 0's scans back to back (its poll list of 16 entries loaded) by the
// pacer that acquire() runs, against a plain loop of VQ9_ReadADC.
Row PacerRow(const std::string& where) {
    constexpr unsigned kScans = 50;
    const bench::Pair p =
        bench::MeasurePair([] { return bench::PacerScansPerSecond(0, 16, kScans); },
                           [] { return bench::LoopScansPerSecond(0, kScans); }, kRounds);
    return Row{"`acquire`'s pacer, 16 entries back to back, " + where,
               Text("%.0f scans/s", p.figure),
               "a C loop of `VQ9_ReadADC`: " + Text("%.0f scans/s", p.reference),
               p.ratio,
               Goal::AtLeast,
               0.9,
               bench::Spread(p)};
}

// The spread (standard deviation) of the pacer's scan times after their
// deadlines at 1 kHz, against a loop that only sleeps to each deadline.
Row SpreadRow() {
    constexpr unsigned kPeriods = 200;
    constexpr int64_t kPeriodNs = 1000000;
    const bench::Pair p =
        bench::MeasurePair([] { return bench::PacerSpreadNs(0, 16, kPeriodNs, kPeriods); },
                           [] { return bench::SleepLoopSpreadNs(kPeriodNs, kPeriods); }, 9, 4);
    return Row{"spread of `acquire`'s scan times at 1 kHz, 16 entries, through vq9sim",
               bench::FormatNanos(p.figure),
               "a bare `clock_nanosleep` loop: " + bench::FormatNanos(p.reference),
               p.ratio,
               Goal::None,
               0,
               bench::Spread(p)};
}

}  // namespace

int main() {
    bench::PingPong pingPong(16, 16);  // a READ_MEM request frame and its answer
    if (!pingPong.Ok()) {
        std::fprintf(stderr, "vq9bench: cannot start the ping-pong process\n");
        return 1;
    }
    bench::DaemonProcess daemon(VQ9SIM_PROGRAM, 3);
    if (!daemon.Ready()) {
        std::fprintf(stderr, "vq9bench: %s did not come up\n", VQ9SIM_PROGRAM);
        return 1;
    }
    ::setenv(vq9platform::kDeviceDirVariable, daemon.Dir().c_str(), 1);
    bench::RawBoard raw(daemon.BoardPath(2));
    VQ9_OpenBoard(0, 0, nullptr, 0);
    VQ9_OpenBoard(1, 0, nullptr, 0);
    if (!raw.Ok() || VQ9_GetErrors(0) != 0 || VQ9_GetErrors(1) != 0) {
        std::fprintf(stderr, "vq9bench: the boards did not open\n");
        return 1;
    }

    std::vector<Row> rows;
    auto roundTrip = [&] { return bench::NanosPerCall([&] { raw.ReadMem(bridge::PSR); }, 200); };

    {
        const bench::Pair p = bench::MeasurePair(
            roundTrip, [&] { return bench::NanosPerCall([&] { pingPong.Exchange(); }, 200); },
            kRounds);
        rows.push_back(Row{"one `READ_MEM` through vq9sim", bench::FormatNanos(p.figure),
                           "bare socket ping-pong, same bytes: " + bench::FormatNanos(p.reference),
                           p.ratio, Goal::AtMost, 1.3, bench::Spread(p)});
    }

    // Where a request's time goes, against the ping-pong: the context
    // switches on each side per round trip.
    std::string profile;
    {
        constexpr int kTrips = 5000;
        auto perTrip = [&](const std::function<void()>& trip, pid_t other) {
            const long mine = bench::ThreadContextSwitches();
            const long theirs = bench::ProcessContextSwitches(other);
            for (int i = 0; i < kTrips; ++i) trip();
            return std::make_pair(double(bench::ThreadContextSwitches() - mine) / kTrips,
                                  double(bench::ProcessContextSwitches(other) - theirs) / kTrips);
        };
        const auto request = perTrip([&] { raw.ReadMem(bridge::PSR); }, daemon.Pid());
        const auto pong = perTrip([&] { pingPong.Exchange(); }, pingPong.Child());
        char text[200];
        std::snprintf(text, sizeof text,
                      "Context switches per round trip (this thread, the other process): "
                      "`READ_MEM` %.2f, %.2f; ping-pong %.2f, %.2f.\n",
                      request.first, request.second, pong.first, pong.second);
        profile = text;
    }

    rows.push_back(ExportRow(
        "`VQ9_RegRead`", raw, [] { VQ9_RegRead(0, bridge::PSR); },
        [](bench::RawBoard& b) { b.ReadMem(bridge::PSR); }, 200));
    rows.push_back(ExportRow(
        "`VQ9_DIOReadBank`", raw, [] { VQ9_DIOReadBank(0, 1); },
        [](bench::RawBoard& b) { b.DIOReadBank(1); }, 50));
    rows.push_back(ExportRow(
        "`VQ9_WriteDAC`", raw, [] { VQ9_WriteDAC(0, 1, 1000); },
        [](bench::RawBoard& b) { b.WriteDAC(1, 1000); }, 20));
    rows.push_back(ExportRow(
        "`VQ9_CounterReadLatch`", raw, [] { VQ9_CounterReadLatch(0, 2); },
        [](bench::RawBoard& b) { b.CounterReadLatch(2); }, 20));
    rows.push_back(ExportRow(
        "`VQ9_I2CRead`", raw, [] { VQ9_I2CRead(0, 0x40); },
        [](bench::RawBoard& b) { b.I2CRead(0x40); }, 10));

    VQ9_ResetADC(0, kSixteenChannels);
    raw.ResetADC(kSixteenChannels);
    uint16_t results[16];
    rows.push_back(ExportRow(
        "`VQ9_ReadADC`, 16 entries", raw, [&] { VQ9_ReadADC(0, results); },
        [&](bench::RawBoard& b) { b.ReadADC(results); }, 50));
    rows.push_back(ExportRow(
        "`VQ9_StartADC` + `VQ9_WaitDoneADC`, 16 entries", raw,
        [&] {
            VQ9_StartADC(0);
            VQ9_WaitDoneADC(0, results);
        },
        [&](bench::RawBoard& b) {
            b.StartADC();
            b.WaitDoneADC(results);
        },
        50));
    rows.push_back(PacerRow("through vq9sim"));
    rows.push_back(SpreadRow());

    {
        std::vector<double> oneWall, twoWall, oneCpu, twoCpu;
        for (unsigned i = 0; i < kThreadRounds; ++i) {
            // Which goes first alternates, as in bench::MeasurePair.
            Throughput one{}, two{};
            if (i % 2) {
                one = RequestFreeCalls(1);
                two = RequestFreeCalls(2);
            } else {
                two = RequestFreeCalls(2);
                one = RequestFreeCalls(1);
            }
            oneWall.push_back(one.wall);
            twoWall.push_back(two.wall);
            oneCpu.push_back(one.cpu);
            twoCpu.push_back(two.cpu);
        }
        const bench::Pair wall = bench::Summarise(twoWall, oneWall);
        const bench::Pair cpu = bench::Summarise(twoCpu, oneCpu);
        rows.push_back(Row{"request-free export (`VQ9_ChargeEnableGet`), 2 threads on 2 boards",
                           Text("%.1f M calls/s", wall.figure / 1e6),
                           Text("1 thread: %.1f M calls/s", wall.reference / 1e6), wall.ratio,
                           Goal::AtLeast, 1.6, bench::Spread(wall)});
        rows.push_back(Row{"the same, calls per second of each thread's CPU time, summed",
                           Text("%.1f M calls/s", cpu.figure / 1e6),
                           Text("1 thread: %.1f M calls/s", cpu.reference / 1e6), cpu.ratio,
                           Goal::AtLeast, 1.6, bench::Spread(cpu)});
    }

    {
        const uint32_t words[1] = {ctrl::STATUS};
        int32_t buffers = 256;
        OpenIrqFifoBuffers(0, 40, words, 1, &buffers);
        std::vector<uint8_t> dest(4u << 20);
        const bench::Pair p = bench::MeasurePair(
            [&] {
                return bench::NanosPerCall(
                    [&] { FetchIrqFifoBuffers(0, 40, dest.data(), uint32_t(dest.size())); }, 200);
            },
            roundTrip, kRounds);
        CloseIrqFifoBuffers(0, 40);
        rows.push_back(Row{"empty `FetchIrqFifoBuffers` into a 4 MB destination, 12-byte entries",
                           bench::FormatNanos(p.figure),
                           "one request round trip: " + bench::FormatNanos(p.reference), p.ratio,
                           Goal::AtMost, 2, bench::Spread(p)});
    }

    {
        constexpr uint32_t kWords = 4096, kEntries = 256;
        const std::vector<uint32_t> words(kWords, ctrl::STATUS);
        int32_t buffers = kEntries;
        OpenIrqFifoBuffers(0, 41, words.data(), kWords, &buffers);
        VQ9_InterruptEnable(0, 1);
        const size_t entry = 8 + 4 * kWords;
        std::vector<uint8_t> dest(entry * kEntries);
        std::vector<double> rates;
        uint32_t moved = 0;
        for (unsigned i = 0; i < kFullFetchRounds; ++i) {
            std::vector<double> blocks;
            for (unsigned b = 0; b < kFullFetchBlocks; ++b) {
                RaiseCounter3Index(kEntries);
                const double ns = bench::NanosPerCall(
                    [&] { moved = FetchIrqFifoBuffers(0, 41, dest.data(), uint32_t(dest.size())); },
                    1);
                blocks.push_back(moved / ns);  // bytes per ns = GB/s
            }
            rates.push_back(bench::Median(blocks));
        }
        VQ9_InterruptEnable(0, 0);
        CloseIrqFifoBuffers(0, 41);
        // Against a fixed 1 GB/s: each round's ratio is its rate.
        const bench::Pair p = bench::Summarise(rates, std::vector<double>(rates.size(), 1.0));
        rows.push_back(Row{
            Text("full `FetchIrqFifoBuffers`, 256 entries of %.0f bytes", double(entry)),
            Text("%.2f GB/s", p.figure), "1 GB/s", p.ratio, Goal::AtLeast, 1, bench::Spread(p)});
        if (moved != entry * kEntries) {
            std::fprintf(stderr, "vq9bench: the full fetch moved %u bytes, not %zu\n", moved,
                         entry * kEntries);
        }
    }

    VQ9_CloseBoard(0);
    VQ9_CloseBoard(1);

    {
        // The library enumerates afresh once no board is open.
        ::setenv(vq9platform::kSimulateVariable, "boards=1", 1);
        VQ9_OpenBoard(0, 0, nullptr, 0);
        const bench::Pair p = bench::MeasurePair(
            [&] { return bench::NanosPerCall([] { VQ9_RegRead(0, bridge::PSR); }, 2000); },
            roundTrip, kRounds);
        VQ9_ResetADC(0, kSixteenChannels);
        const Row pacer = PacerRow("in process");
        VQ9_CloseBoard(0);
        ::unsetenv(vq9platform::kSimulateVariable);
        rows.push_back(Row{"`VQ9_RegRead` on a board simulated in process (`VQ9DRV_SIMULATE`)",
                           bench::FormatNanos(p.figure),
                           "one `READ_MEM` through vq9sim: " + bench::FormatNanos(p.reference),
                           p.ratio, Goal::None, 0, bench::Spread(p)});
        rows.push_back(pacer);
    }

    {
        // Served in this process, so that the due time can be read.
        bench::InterruptLatency latency;
        if (latency.Ok()) {
            const bench::Pair p =
                bench::MeasurePair([&] { return latency.MedianLatencyNs(25); },
                                   [&] { return latency.RoundTripNs(200); }, kRounds);
            rows.push_back(
                Row{"counter overflow due to interrupt function entry, 1 kHz",
                    bench::FormatNanos(p.figure),
                    "one `READ_MEM` round trip, same board: " + bench::FormatNanos(p.reference),
                    p.ratio, Goal::AtMost, 3, bench::Spread(p)});
        } else {
            std::fprintf(stderr, "vq9bench: the real-time board did not open\n");
        }
    }

    std::fputs(bench::FormatTable(rows).c_str(), stdout);
    std::fputs(("\n" + profile).c_str(), stdout);
    return 0;
}
