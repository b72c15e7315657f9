// Time: a manual advance lets every event due in between happen in order,
// and a board on another clock follows that clock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "controller_regs.h"
#include "hang_guard.h"
#include "sim_fixture.h"

using namespace bridge;
using namespace std::chrono_literals;

namespace {

class ClockTest : public SimTest {};

// A listener that acts as a driver: it takes the status words, clears what
// raised them, and the line can rise again for the next event.
TEST_F(ClockTest, AdvanceRunsTheEventsInBetweenInOrder) {
    struct Seen {
        std::array<uint16_t, 4> status;
        uint32_t count1;
    };
    std::vector<Seen> seen;
    board.SetInterruptListener([&] {
        seen.push_back({board.InterruptStatusWords(), board.CounterStates()[1].count});
        CtrlWrite(ctrl::CRB[0], 0xA000);  // channel 0's flags
        CtrlWrite(0x88, 0x0000);          // DIO channel 0: drop the flag ...
        CtrlWrite(0x46, 0x0001);
        CtrlWrite(0x88, 0x1000);  // ... and capture again
        CtrlWrite(0x46, 0x0001);
        Write(ISR, IRQ_BOARD);
    });
    // Channel 0 overflows every 5 ms: down from 10000 on the time base,
    // reloaded at index and overflow, interrupt on overflow.
    CtrlWrite(ctrl::CRA[0], 0x062B);
    CtrlWrite(ctrl::COUNTER_DATA[0], 10000);
    CtrlWrite(ctrl::CRA[0], 0x0E2B);  // software index loads it
    CtrlWrite(ctrl::CRA[0], 0x062B);
    // Channel 1 counts up on the time base, to show the time of each event.
    CtrlWrite(ctrl::CRA[1], 0x0002);
    // DIO channel 0 rises at 3 ms and 13 ms.
    board.SetDioInput(0, vq9sim::DigitalSource::Clock(100, 3ms));
    CtrlWrite(0x88, 0x1000);
    CtrlWrite(0x46, 0x0001);
    CtrlWrite(0x42, 0x0001);
    Write(IER, IRQ_BOARD);

    Advance(14ms);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].status, (std::array<uint16_t, 4>{0x0001, 0, 0, 0}));
    EXPECT_EQ(seen[0].count1, 6000u);  // 3 ms
    EXPECT_EQ(seen[1].status, (std::array<uint16_t, 4>{0, 0, 0, 0x0400}));
    EXPECT_EQ(seen[1].count1, 10000u);  // 5 ms
    EXPECT_EQ(seen[2].status, (std::array<uint16_t, 4>{0, 0, 0, 0x0400}));
    EXPECT_EQ(seen[2].count1, 20000u);  // 10 ms
    EXPECT_EQ(seen[3].status, (std::array<uint16_t, 4>{0x0001, 0, 0, 0}));
    EXPECT_EQ(seen[3].count1, 26000u);  // 13 ms
    EXPECT_EQ(board.CounterStates()[1].count, 28000u);
}

TEST(ExternalClock, BoardsFollowTheClockTheyAreGiven) {
    vq9sim::ManualClock clock;
    vq9sim::Board a(clock), b(clock);
    EXPECT_EQ(a.GetManualClock(), &clock);
    for (vq9sim::Board* board : {&a, &b}) {
        board->WriteReg(DEBI_COMMAND, DEBI_CMD_WRITE | 0x88);
        board->WriteReg(DEBI_AD, 0x8000);
        board->WriteReg(MC2, 0x00020002);
        board->WriteReg(DEBI_COMMAND, DEBI_CMD_WRITE | 0x90);
        board->WriteReg(DEBI_AD, 0x0004);  // watchdog on, 100 ms
        board->WriteReg(MC2, 0x00020002);
    }
    EXPECT_EQ(a.NextDueTime(), 100ms);
    clock.Advance(100ms);
    EXPECT_TRUE(a.Watchdog().timedOut);
    EXPECT_TRUE(b.Watchdog().timedOut);

    vq9sim::SteadyClock steady;
    vq9sim::Board real(steady);
    EXPECT_EQ(real.GetManualClock(), nullptr);
    real.Sync();
}

// A host slower than the board's events (here an interrupt service of 1 ms
// for an overflow every 100 us) falls behind the real-time clock for good.
// The board must still answer: a sync serves events for a bounded time and
// leaves the rest to the next one, instead of catching up under its lock
// while the backlog grows (a request then waited for seconds, then minutes).
TEST(ExternalClock, BoardBehindARealTimeClockStillAnswersRequests) {
    vq9sim::SteadyClock steady;
    vq9sim::Board real(steady);
    const auto write = [&](uint32_t offset, uint32_t value) { real.WriteReg(offset, value); };
    const auto ctrlWrite = [&](uint16_t address, uint16_t value) {
        write(DEBI_COMMAND, DEBI_CMD_WRITE | address);
        write(DEBI_AD, value);
        write(MC2, 0x00020002);
    };
    std::atomic<long> served{0};
    real.SetInterruptListener([&] {
        std::this_thread::sleep_for(1ms);
        ctrlWrite(ctrl::CRB[0], 0xA000);
        write(ISR, IRQ_BOARD);
        ++served;
    });
    // Down from 200 on the 2 MHz time base, reloaded, interrupt on overflow.
    ctrlWrite(ctrl::CRA[0], 0x062B);
    ctrlWrite(ctrl::COUNTER_DATA[0], 200);
    ctrlWrite(ctrl::CRA[0], 0x0E2B);
    ctrlWrite(ctrl::CRA[0], 0x062B);
    write(IER, IRQ_BOARD);

    std::atomic<bool> stop{false};
    uint32_t value = 0;
    std::chrono::steady_clock::duration took{};
    RunWithHangGuard("a request to a board behind its clock", 60s, [&] {
        std::thread syncer([&] {
            while (!stop) real.Sync();
        });
        std::this_thread::sleep_for(300ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(real.ReadReg(IER, &value));
        took = std::chrono::steady_clock::now() - start;
        stop = true;
        syncer.join();
    });
    EXPECT_EQ(value, IRQ_BOARD);
    EXPECT_GT(served, 10);
    EXPECT_LT(took, 2s) << "a request waited for the board's catch-up";
}

}  // namespace
