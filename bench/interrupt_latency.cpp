/*
 * Measures how late a periodic counter overflow reaches an interrupt function. The constructor
 * builds a Served bundle (temporary directory, clock, board, server, real-time sync), points the
 * device-directory variable at it, and opens the board with OnOverflow as the callback. OnOverflow
 * is static and reaches the bundle through current_. It compares its entry time with the due time
 * it stored at the previous entry and keeps the difference. MedianLatencyNs clears those samples,
 * waits for enough interrupts and takes their median; RoundTripNs times register reads on the same
 * board for comparison. current_ points only to the latest instance.
 */
#include "interrupt_latency.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "board.h"
#include "board_server.h"
#include "bridge_regs.h"
#include "device_directory.h"
#include "realtime_sync.h"
#include "vq9drv.h"

namespace bench {

namespace {

using vq9sim::Nanos;

constexpr uint32_t h = 0;
constexpr uint16_t kCounter = 0;
constexpr uint16_t kOverflowFlag = 0x0400;  // counter channel 0's overflow

std::string TemporaryDirectory() {
    char tmpl[] = "/tmp/vq9drv-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return dir ? dir : "";
}

}  // namespace

struct InterruptLatency::Served {
    // Members initialise in declaration order, so dir exists before server serves in it, and clock
    // before board and sync, which take it.
    std::string dir = TemporaryDirectory();
    std::string previousDir;
    vq9sim::SteadyClock clock;
    vq9sim::Board board{clock};
    vq9sim::BoardServer server{dir, {vq9sim::DefaultServedBoard(&board, 0)}};
    vq9sim::RealTimeSync sync{clock, {&board}};
    bool ok = false;

    std::mutex lock;  // the samples, written on the notification thread
    std::vector<double> latencies;
    // kNever means no due time is known yet, so the first interrupt only arms nextDue and records
    // no sample.
    Nanos nextDue = vq9sim::kNever;
    std::atomic<unsigned> interrupts{0};
};

InterruptLatency::Served* InterruptLatency::current_ = nullptr;

// The entry time against the due time of the overflow, which the board
// named at the previous entry; then the next overflow's due time.
void InterruptLatency::OnOverflow() {
    Served& s = *current_;
    // The clock is read first, so the status read and flag reset are not counted as latency.
    const Nanos entry = s.clock.Now();
    uint16_t status[4];
    VQ9_InterruptStatus(h, status);
    if (status[3] & kOverflowFlag) VQ9_CounterCapFlagsReset(h, kCounter);
    const Nanos next = s.board.NextDueTime();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // An entry no later than its due time records nothing, so every sample is positive.
        if (s.nextDue != vq9sim::kNever && entry > s.nextDue) {
            s.latencies.push_back(static_cast<double>((entry - s.nextDue).count()));
        }
        s.nextDue = next;
    }
    VQ9_InterruptEnable(h, 1);
    // The count rises only after the sample is stored under the lock, so a waiter that sees the
    // new count also finds its sample.
    ++s.interrupts;
}

InterruptLatency::InterruptLatency() : served_(std::make_unique<Served>()) {
    Served& s = *served_;
    // current_ must be set before the board opens, because OnOverflow dereferences it.
    current_ = &s;
    s.board.GetTrace().SetEnabled(false);
    std::string error;
    if (s.dir.empty() || !s.server.Start(&error)) return;
    s.sync.Start();
    // The previous value is kept for the destructor; if there was none, the destructor unsets the
    // variable again.
    if (const char* dir = ::getenv(vq9platform::kDeviceDirVariable)) s.previousDir = dir;
    ::setenv(vq9platform::kDeviceDirVariable, s.dir.c_str(), 1);
    VQ9_OpenBoard(h, 0, OnOverflow, 1);
    // On an open error ok stays false and the counter is never programmed.
    if (VQ9_GetErrors(h) != 0) return;
    // Down from 2000 on the 2 MHz time base, loaded at the index and at
    // each overflow.
    VQ9_CounterModeSet(h, kCounter, 0x00AC);
    VQ9_CounterPreload(h, kCounter, 2000);
    VQ9_CounterLoadTrigSet(h, kCounter, 3);
    VQ9_CounterSoftIndex(h, kCounter);
    VQ9_CounterCapFlagsReset(h, kCounter);
    VQ9_CounterIntSourceSet(h, kCounter, 1);
    VQ9_InterruptEnable(h, 1);
    s.ok = true;
}

InterruptLatency::~InterruptLatency() {
    Served& s = *served_;
    // The board is closed while its server and sync are still running.
    VQ9_CloseBoard(h);
    if (s.previousDir.empty()) {
        ::unsetenv(vq9platform::kDeviceDirVariable);
    } else {
        ::setenv(vq9platform::kDeviceDirVariable, s.previousDir.c_str(), 1);
    }
    s.sync.Stop();
    s.server.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(s.dir, ignored);
    current_ = nullptr;
}

bool InterruptLatency::Ok() const {
    return served_->ok;
}

double InterruptLatency::MedianLatencyNs(unsigned interrupts) {
    Served& s = *served_;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.latencies.clear();
    }
    // The target counts from the interrupts so far, so interrupts delivered before this call do
    // not satisfy it.
    const unsigned target = s.interrupts + interrupts;
    // A bound for a machine that delivers nothing: ten periods each.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(10) * interrupts;
    while (s.interrupts < target && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> guard(s.lock);
    // With no samples, Median returns 0.
    return Median(s.latencies);
}

double InterruptLatency::RoundTripNs(unsigned count) {
    return NanosPerCall([] { VQ9_RegRead(h, bridge::PSR); }, count);
}

}  // namespace bench
