// A scan in flight and the host's transfers to the board controller: the
// scan program drives the same transfer registers, so another thread's
// digital outputs, counter setups, read-backs and capture-flag resets must
// come through exact while scans run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hang_guard.h"
#include "in_process_daemon.h"
#include "interrupt_sources.h"
#include "vq9drv.h"

namespace {

constexpr uint32_t h = 0;
const uint8_t kFourEntries[] = {0x01, 0x12, 0x05, 0x8F};

// Scans on a thread of its own until stopped.
class Scanner {
  public:
    Scanner() {
        VQ9_ResetADC(h, kFourEntries);
        thread_ = std::thread([this] {
            uint16_t results[4];
            while (!stop_) {
                VQ9_ReadADC(h, results);
                ++scans_;
            }
        });
    }
    ~Scanner() { Stop(); }
    int Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return scans_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> scans_{0};
    std::thread thread_;
};

constexpr int kRounds = 120;

// Counter setup words covering every field the export sets.
uint16_t CounterSetup(int round) {
    return static_cast<uint16_t>((0x2F1Bu * (round + 1)) & 0x06FF);
}
uint16_t CounterChannel(int round) {
    return static_cast<uint16_t>(1 + round % 5);
}

TEST(ScanConcurrency, OutputsAndCounterSetupsStayExactWhileAnotherThreadScans) {
    InProcessDaemon daemon;
    vq9sim::Board& board = daemon.Board();
    VQ9_OpenBoard(h, 0, nullptr, 0);
    ASSERT_EQ(VQ9_GetErrors(h), 0u);

    // What each setup reads back as, on a board that does nothing else.
    uint16_t readBack[kRounds];
    for (int round = 0; round < kRounds; ++round) {
        VQ9_CounterModeSet(h, CounterChannel(round), CounterSetup(round));
        readBack[round] = VQ9_CounterModeGet(h, CounterChannel(round));
    }

    RunWithHangGuard(
        "writes and read-backs against continuous scans", std::chrono::seconds(120), [&] {
            Scanner scanner;
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE(round);
                const uint16_t group = static_cast<uint16_t>(round % 3);
                const uint16_t out = static_cast<uint16_t>(0x9E37u * (round + 1));
                VQ9_DIOWriteBankSet(h, group, out);
                EXPECT_EQ(board.DioOutputs()[group], out);

                VQ9_CounterModeSet(h, CounterChannel(round), CounterSetup(round));
                EXPECT_EQ(VQ9_CounterModeGet(h, CounterChannel(round)), readBack[round]);
            }
            EXPECT_GT(scanner.Stop(), 0);
        });
    EXPECT_EQ(VQ9_GetErrors(h), 0u);
    EXPECT_EQ(board.ErrorCount(), 0u);
}

// The interrupt function resets the counter's capture flag and enables the
// interrupt again; a reset lost to a scan would end the stream for good.
struct IsrCounter {
    std::mutex m;
    std::condition_variable changed;
    int calls = 0;
};
IsrCounter* g_isr = nullptr;

void ResetAndReenable() {
    VQ9_CounterCapFlagsReset(h, 0);
    VQ9_InterruptEnable(h, 1);
    {
        std::lock_guard<std::mutex> lock(g_isr->m);
        ++g_isr->calls;
    }
    g_isr->changed.notify_all();
}

TEST(ScanConcurrency, CounterInterruptsKeepComingWhileAnotherThreadScans) {
    IsrCounter isr;
    g_isr = &isr;
    InProcessDaemon daemon;
    vq9sim::Board& board = daemon.Board();
    VQ9_OpenBoard(h, 0, ResetAndReenable, 0);
    ASSERT_EQ(VQ9_GetErrors(h), 0u);
    StartMillisecondOverflows(h);
    VQ9_CounterIntSourceSet(h, 0, 1);
    VQ9_InterruptEnable(h, 1);

    {
        Scanner scanner;
        // Each simulated millisecond overflows the counter once: each must
        // reach the interrupt function.
        for (int ms = 1; ms <= 150; ++ms) {
            AdvanceMs(board, 1);
            std::unique_lock<std::mutex> lock(isr.m);
            ASSERT_TRUE(isr.changed.wait_for(lock, std::chrono::seconds(20),
                                             [&] { return isr.calls >= ms; }))
                << "the interrupt of millisecond " << ms << " never came";
        }
        EXPECT_GT(scanner.Stop(), 0);
    }
    VQ9_CloseBoard(h);
    g_isr = nullptr;
    EXPECT_EQ(board.ErrorCount(), 0u);
}

}  // namespace
